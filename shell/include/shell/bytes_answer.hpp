#pragma once
// A page call's answer whose bulk is bytes: an object of text members, some of them
// ending in the Base64 of the bytes (a picked image's "base64" and "dataUrl"). A backend
// that can hand the page's process a file gives it the bytes as they are, sealed, and
// the strings are made there; one that carries only text gets the same object as its
// JSON text. Either way the page holds the same object.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform.hpp"
#include "shell/result.hpp"

namespace shell {

// Bytes in an anonymous memory file (shell/platform.hpp). Written, then sealed: from then
// on nobody, its writer included, can change, grow or shrink it, so another process may
// read what it holds without a copy through a message.
class SealedBytes {
 public:
  SealedBytes() = default;  // no file: no bytes

  // An empty file to write. Fails where the system makes none, or where writing one could
  // end the process (a file size limit).
  static Result<SealedBytes> create();
  static Result<SealedBytes> copy_of(std::span<const std::uint8_t> bytes);

  // The file to write until sealed.
  MemoryFile& file() { return *file_; }
  Status seal();
  bool sealed() const { return sealed_; }
  std::size_t size() const { return file_ ? file_->size() : 0; }
  // Once sealed, for handing on; -1 when there is no file.
  int fd() const { return file_ ? file_->descriptor() : -1; }

  // `out.size()` bytes from `offset`, which must lie within size().
  Status read_at(std::size_t offset, std::span<std::uint8_t> out) const;

 private:
  std::optional<MemoryFile> file_;
  bool sealed_ = false;
};

struct BytesAnswer {
  struct Member {
    std::string key;
    std::string text;
    bool then_base64 = false;  // the value is `text` followed by the Base64 of the bytes
  };
  std::vector<Member> members;  // in the object's order
  SealedBytes bytes;

  // Every key and text valid UTF-8 without a NUL, as a message's strings must be.
  bool plain_texts() const;
};

// The answer's JSON text, compact, as the JSON library writes the same object.
Result<std::string> bytes_answer_json(const BytesAnswer& answer);

}  // namespace shell
