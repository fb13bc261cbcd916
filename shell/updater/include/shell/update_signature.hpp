#pragma once
// An update's Minisign signature: the key and signature files, the package digest taken as
// the bytes arrive, and the check.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/base64.hpp"  // keys and signatures come Base64-encoded
#include "shell/result.hpp"

namespace shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest; "Ed" (legacy): over the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: ", without the line end
  std::array<std::uint8_t, 64> global_signature{};
};

// The texts of a Minisign key file and signature file (already decoded from the outer Base64).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The BLAKE2b-512 digest that a hashed ("ED") signature covers, taken as the bytes
// arrive so that the check at the end need not read the whole package again.
class PackageDigest {
 public:
  PackageDigest();
  ~PackageDigest();
  PackageDigest(const PackageDigest&) = delete;
  PackageDigest& operator=(const PackageDigest&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// True when `signature_text` reads as a hashed signature, so that a PackageDigest of the
// package can stand in for the package at the check.
bool is_prehashed_signature(std::string_view signature_text);

// Checks `bytes` against `signature_text` and `pubkey_text`, each the whole Minisign
// file Base64-encoded once more. Hashed and legacy signatures are both accepted. With
// `digest` (the PackageDigest of exactly `bytes`), a hashed signature is checked against
// it instead of hashing `bytes` again; every step and text stays the same.
Status verify_update_signature(std::span<const std::uint8_t> bytes, std::string_view signature_text,
                               std::string_view pubkey_text,
                               const std::optional<std::array<std::uint8_t, 64>>& digest = std::nullopt);

}  // namespace shell
