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

#include "shell/update_install.hpp"

namespace update_test {

inline std::filesystem::path make_temp_dir(const std::string& stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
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

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace update_test
