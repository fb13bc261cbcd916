/*
 * Keeps an answer's bytes in a memory file that is sealed before it may be read, and writes a JSON
 * object whose member texts may each be followed, inside the same string value, by the Base64 of
 * those bytes. SealedBytes::copy_of creates the file, appends the bytes and seals it; read_at
 * refuses until seal has succeeded. bytes_answer_json lays out the reply, reads the sealed file
 * chunk by chunk into the first run, and copies that run to every other member that asks for it.
 */
#include "shell/bytes_answer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "shell/base64.hpp"
#include "shell/text.hpp"

namespace shell {

namespace {

bool is_utf8_without_nul(std::string_view s) { return s.find('\0') == std::string_view::npos && is_valid_utf8(s); }

}  // namespace

// ---------------------------------------------------------------- sealed bytes

Result<SealedBytes> SealedBytes::create() {
  SealedBytes b;
  b.file_ = MemoryFile::create("lumoria-answer");
  if (!b.file_) return fail("no memory file on this system");
  return b;
}

Result<SealedBytes> SealedBytes::copy_of(std::span<const std::uint8_t> bytes) {
  auto b = create();
  if (!b) return b;
  if (auto s = b->file_->append(bytes); !s) return fail("could not write the memory file: " + s.error());
  if (auto s = b->seal(); !s) return fail(s.error());
  return b;
}

// Sealing twice is harmless: a second call returns ok without touching the file.
Status SealedBytes::seal() {
  if (sealed_) return ok();
  if (!file_) return fail("no memory file");
  if (auto s = file_->seal(); !s) return fail("could not seal the memory file: " + s.error());
  sealed_ = true;
  return ok();
}

Status SealedBytes::read_at(std::size_t offset, std::span<std::uint8_t> out) const {
  if (!sealed_ || !file_) return fail("outside the memory file");
  if (auto s = file_->read_at(offset, out); !s) return fail("could not read the memory file: " + s.error());
  return ok();
}

// ---------------------------------------------------------------- the answer

bool BytesAnswer::plain_texts() const {
  for (const Member& m : members)
    if (!is_utf8_without_nul(m.key) || !is_utf8_without_nul(m.text)) return false;
  return true;
}

Result<std::string> bytes_answer_json(const BytesAnswer& answer) {
  // Bytes held in a file are only read once sealed.
  if (answer.bytes.fd() >= 0 && !answer.bytes.sealed()) return fail("the answer's bytes are not sealed");
  const std::size_t size = answer.bytes.size();
  const std::size_t b64 = base64_encoded_size(size);
  // The text around the Base64 runs first: the reply is then sized once and each run
  // written in place (the alphabet needs no JSON escaping).
  std::vector<std::string> pieces{"{"};  // the text before each run, then the tail
  for (const BytesAnswer::Member& m : answer.members) {
    std::string& p = pieces.back();
    if (&m != &answer.members.front()) p += ',';
    p += '"';
    append_json_escaped(p, m.key);
    p += "\":\"";
    append_json_escaped(p, m.text);
    if (m.then_base64) pieces.emplace_back();
    pieces.back() += '"';
  }
  pieces.back() += '}';
  // Every run has the same length, because each one encodes the same bytes. Two members with
  // then_base64 give three pieces and so two runs.
  std::size_t total = (pieces.size() - 1) * b64;
  for (const std::string& p : pieces) total += p.size();

  std::string text;
  text.reserve(total);
  prefer_huge_pages(text.data(), total);
  text.resize(total);
  std::vector<char*> runs;
  char* o = text.data();
  for (const std::string& p : pieces) {
    if (&p != &pieces.front()) {
      runs.push_back(o);
      o += b64;
    }
    o = static_cast<char*>(std::memcpy(o, p.data(), p.size())) + p.size();
  }
  // With no member asking for the bytes, the file is never read.
  if (runs.empty()) return text;
  // The first run from the file a chunk of whole Base64 groups at a time, the others
  // copied from it.
  constexpr std::size_t kChunk = 3 * 64 * 1024;
  // An empty answer gives an empty buffer, and the loop below does not run.
  std::vector<unsigned char> chunk(std::min(kChunk, size));
  for (std::size_t done = 0; done < size;) {
    std::size_t n = std::min(kChunk, size - done);
    if (auto s = answer.bytes.read_at(done, {chunk.data(), n}); !s) return fail(s.error());
    base64_encode_into(chunk.data(), n, runs.front() + done / 3 * 4);
    done += n;
  }
  // The first run is the source of the copies, so it is skipped.
  for (char* run : runs) {
    if (run != runs.front()) std::memcpy(run, runs.front(), b64);
  }
  return text;
}

}  // namespace shell
