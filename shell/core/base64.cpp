// Standard Base64 with canonical padding. Our own encoder because it is the picker's hot
// loop: table-driven, where libsodium's is constant-time, which an image does not need
// and which costs about five times as long on a large file. Our own decoder because its
// error texts are the ones the page sees.
//
// The decoder reads left to right and reports the first fault it meets:
//  - a byte outside the alphabet and other than '=': "Invalid symbol B, offset N." with
//    that byte and its own offset;
//  - an alphabet symbol after a '=': the padding stands in the middle of the data, so
//    the first '=' is the misplaced symbol: "Invalid symbol 61, offset P." with P the
//    offset of that first '=';
//  - N data symbols (those before the first '=') with N % 4 == 1 can never form bytes:
//    "Invalid input length: N";
//  - the count of '=' must be exactly what completes the last quad (0, 2 or 1 for
//    N % 4 == 0, 2 or 3), so missing, short or surplus padding is "Invalid padding";
//  - the bits of the last data symbol that fall past the last byte must be zero, so
//    each byte string has one encoding: "Invalid last symbol B, offset N." with that
//    symbol and its offset (N - 1).
#include "shell/base64.hpp"

#include "shell/platform.hpp"

namespace shell {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

char* base64_encode_into(const std::uint8_t* b, std::size_t n, char* o) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = std::uint32_t(b[i]) << 16 | std::uint32_t(b[i + 1]) << 8 | b[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (std::size_t rest = n - i) {
    std::uint32_t v = std::uint32_t(b[i]) << 16 | (rest == 2 ? std::uint32_t(b[i + 1]) << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return o;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  const std::size_t size = base64_encoded_size(bytes.size());
  std::string out;
  out.reserve(size);
  prefer_huge_pages(out.data(), size);
  out.resize(size);
  base64_encode_into(bytes.data(), bytes.size(), out.data());
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::size_t pad_start = text.size();
  bool padded = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (!padded) pad_start = i;
      padded = true;
      continue;
    }
    if (symbol_value(c) < 0) return fail(invalid_symbol(c, i));
    if (padded) return fail(invalid_symbol('=', pad_start));
  }
  const std::size_t n = pad_start;
  const std::size_t pads = text.size() - n;
  if (n % 4 == 1) return fail("Invalid input length: " + std::to_string(n));
  static constexpr std::size_t kNeededPads[4] = {0, 0, 2, 1};
  if (pads != kNeededPads[n % 4]) return fail("Invalid padding");
  if (n % 4 != 0) {
    auto last = static_cast<unsigned char>(text[n - 1]);
    int unused_mask = n % 4 == 2 ? 0x0F : 0x03;
    if (symbol_value(last) & unused_mask) {
      return fail("Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(n - 1) + ".");
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace shell
