#pragma once
// Test keys and signatures made by the minisign command, in the form the configuration
// and a release manifest carry them (the whole file text Base64-encoded once more).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#ifdef _WIN32
#include <sodium.h>
#endif

#include "shell/base64.hpp"
#include "shell/platform.hpp"

namespace update_test {

inline std::filesystem::path make_temp_dir(const std::string& stem) {
  auto dir = shell::make_private_dir(std::filesystem::temp_directory_path(), stem + "-");
  return dir ? *dir : std::filesystem::path();
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string encode_text(const std::string& text) {
  return shell::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

#ifdef _WIN32
// The minisign command is a Linux program: here the key and the files it would write are
// made with libsodium, in its formats (an "Ed" key; "ED" signatures over the BLAKE2b-512
// digest, legacy "Ed" ones over the data; the global signature over the signature and
// the trusted comment).
class SigningKey {
 public:
  explicit SigningKey(const std::string& = "key") {
    ok_ = sodium_init() >= 0 && crypto_sign_keypair(pk_, sk_) == 0;
    randombytes_buf(key_id_, sizeof key_id_);
    std::string bin = "Ed" + std::string(reinterpret_cast<const char*>(key_id_), 8) +
                      std::string(reinterpret_cast<const char*>(pk_), sizeof pk_);
    pubkey_ = encode_text("untrusted comment: minisign public key\n" + encode_text(bin) + "\n");
  }

  bool ok() const { return ok_; }
  const std::string& pubkey() const { return pubkey_; }

  std::string signature_file(std::span<const std::uint8_t> bytes, const std::string& trusted = "trusted text",
                             bool legacy = false) const {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    const unsigned char* signed_bytes = bytes.data();
    std::size_t signed_size = bytes.size();
    if (!legacy) {
      crypto_generichash(digest, sizeof digest, bytes.data(), bytes.size(), nullptr, 0);
      signed_bytes = digest;
      signed_size = sizeof digest;
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, signed_bytes, signed_size, sk_);
    std::string bin = std::string(legacy ? "Ed" : "ED") + std::string(reinterpret_cast<const char*>(key_id_), 8) +
                      std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    std::string global_input = std::string(reinterpret_cast<const char*>(sig), sizeof sig) + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk_);
    return "untrusted comment: signature from minisign secret key\n" + encode_text(bin) + "\ntrusted comment: " +
           trusted + "\n" + encode_text(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  }
  std::string sign(std::span<const std::uint8_t> bytes, const std::string& trusted = "trusted text",
                   bool legacy = false) const {
    return encode_text(signature_file(bytes, trusted, legacy));
  }

 private:
  bool ok_ = false;
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES]{};
  unsigned char sk_[crypto_sign_SECRETKEYBYTES]{};
  unsigned char key_id_[8]{};
  std::string pubkey_;
};
#else
class SigningKey {
 public:
  // A fresh key pair without a password in its own folder.
  explicit SigningKey(const std::string& name = "key") : dir_(make_temp_dir("lumoria-" + name)) {
    std::string cmd = "minisign -G -W -p " + quoted(dir_ / "k.pub") + " -s " + quoted(dir_ / "k.key") + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    pubkey_ = encode_text(read_file(dir_ / "k.pub"));
  }
  ~SigningKey() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  bool ok() const { return ok_; }
  const std::string& pubkey() const { return pubkey_; }

  // The signature file's text (not yet encoded); empty when minisign failed.
  std::string signature_file(std::span<const std::uint8_t> bytes, const std::string& trusted = "trusted text",
                             bool legacy = false) const {
    auto file = dir_ / "package";
    write_file(file, bytes);
    auto sig = dir_ / "package.minisig";
    std::filesystem::remove(sig);
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(dir_ / "k.key") + " -m " +
                      quoted(file) + " -x " + quoted(sig) + " -t '" + trusted + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(sig);
  }
  // What a release manifest's "signature" holds.
  std::string sign(std::span<const std::uint8_t> bytes, const std::string& trusted = "trusted text",
                   bool legacy = false) const {
    return encode_text(signature_file(bytes, trusted, legacy));
  }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
  std::string pubkey_;
};
#endif

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace update_test
