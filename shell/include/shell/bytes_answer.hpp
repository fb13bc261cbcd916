#pragma once
// A page call's answer whose bulk is bytes: an object of text members, some of them
// ending in the Base64 of the bytes (a picked image's "base64" and "dataUrl"). A backend
// that can hand the page's process a file gives it the bytes as they are, sealed, and
// the strings are made there; one that carries only text gets the same object as its
// JSON text. Either way the page holds the same object.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell {

// Bytes in an anonymous memory file. Written through its descriptor, then sealed: from
// then on nobody, its writer included, can change, grow or shrink it, so another process
// may map it and read what it holds without a copy.
class SealedBytes {
 public:
  SealedBytes() = default;  // no file: no bytes
  SealedBytes(SealedBytes&& other) noexcept;
  SealedBytes& operator=(SealedBytes&& other) noexcept;
  SealedBytes(const SealedBytes&) = delete;
  SealedBytes& operator=(const SealedBytes&) = delete;
  ~SealedBytes();

  // An empty file to write. Fails where the system makes none, and under a limit on the
  // size of the files the process writes (passing it kills the process).
  static Result<SealedBytes> create();
  static Result<SealedBytes> copy_of(std::span<const unsigned char> bytes);

  // While unsealed, for writing at the end; once sealed, for handing on.
  int fd() const { return fd_; }
  Status seal();
  bool sealed() const { return sealed_; }
  std::size_t size() const { return size_; }  // once sealed

  // `out.size()` bytes from `offset`, which must lie within size().
  Status read_at(std::size_t offset, std::span<unsigned char> out) const;

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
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
