#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks): the encoder the image
// picker writes tens of MiB with, and the strict decoder of update keys and signatures.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.hpp"

namespace shell {

// The length of the encoding of `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Encodes `n` bytes at `out` (base64_encoded_size(n) bytes of room), padding the last
// group; returns the end of the text. Runs of whole 3-byte groups encoded one after the
// other join into the encoding of the whole, so a caller may encode in chunks.
char* base64_encode_into(const std::uint8_t* bytes, std::size_t n, char* out);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Canonical padding and no white space. Errors name the first fault met, left to right:
// "Invalid symbol B, offset N.", "Invalid last symbol B, offset N.",
// "Invalid input length: N", "Invalid padding" (see base64.cpp for which offset each names).
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace shell
