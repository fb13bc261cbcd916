// Base64 and Minisign readers on arbitrary input. Besides not crashing: a text the
// decoder accepts is the canonical encoding of what it decoded, and a parsed trusted
// comment never holds a line end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/text.hpp"
#include "shell/update_signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto decoded = shell::base64_decode(in)) {
    if (shell::base64_encode(*decoded) != in) __builtin_trap();
  }
  (void)shell::is_valid_utf8(in);
  (void)shell::parse_minisign_public_key(in);
  if (auto sig = shell::parse_minisign_signature(in)) {
    if (sig->trusted_comment.find('\n') != std::string::npos) __builtin_trap();
  }

  // The whole check over three pieces of the input: package, signature text, key text.
  if (size >= 2) {
    std::size_t a = data[0] % size, b = data[1] % size;
    if (a > b) std::swap(a, b);
    auto package = std::span<const std::uint8_t>(data, a);
    std::string sig(in.substr(a, b - a));
    std::string key(in.substr(b));
    (void)shell::verify_update_signature(package, sig, key);
    // The same pieces as decoded file texts, which reach the Minisign readers directly.
    (void)shell::verify_update_signature(package, shell::base64_encode({data + a, b - a}),
                                         shell::base64_encode({data + b, size - b}));
  }
  return 0;
}
