// Minisign public keys and signatures, checked with libsodium; the digest of a hashed
// signature is BLAKE2b-512, taken with libcrypto, whose code for it is the faster one,
// where it is built (LUMORIA_HAVE_LIBCRYPTO; not in the Windows build), else libsodium's.
#if LUMORIA_HAVE_LIBCRYPTO
#include <openssl/evp.h>
#endif
#include <sodium.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shell/text.hpp"
#include "shell/update_signature.hpp"

namespace shell {

namespace {

// Failure texts returned by the parsers and by verify_update_signature.
constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr const char* kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
constexpr const char* kDifferentKey = "The signature was created with a different key than the one provided";
constexpr const char* kVerificationFailed = "The signature verification failed";

// Each Minisign file starts with an untrusted comment line; in a signature the third line is the
// trusted comment, and its text after this prefix is covered by the global signature.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Lines split at "\n", each without a trailing "\r"; a final line end starts no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A CRLF file yields the same lines as an LF one; for example "a\r\nb\r\n" gives "a" and "b".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Strips ASCII whitespace from both ends, so a Base64 line with trailing blanks or stray line ends
// still decodes.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The Base64 line of a Minisign file; any fault in it is an encoding fault of the file.
Result<std::vector<std::uint8_t>> decode_line(std::string_view line, std::size_t expected_size) {
  // A Base64 failure and a wrong length both become kInvalidEncoding, so the caller cannot tell
  // them apart.
  auto bytes = base64_decode(trim(line));
  if (!bytes || bytes->size() != expected_size) return fail(kInvalidEncoding);
  return bytes;
}

bool sodium_ready() {
  // sodium_init runs once, on the first call, under the language's thread-safe static
  // initialisation; a negative result is cached, so every later call also reports false.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Decodes the outer Base64 of a configured key or a release's signature into its file text.
Result<std::string> decode_file_text(std::string_view encoded) {
  // This is the outer of two Base64 layers: it yields the text of a Minisign file, whose second
  // and fourth lines are Base64 again. Its errors pass through unchanged.
  auto bytes = base64_decode(encoded);
  if (!bytes) return fail(bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) {
    return fail("The signature " + std::string(encoded) +
                " could not be decoded, please check if it is a valid base64 string. The signature must be the "
                "contents of the signature file that the packaging tool generates, as a string.");
  }
  return text;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // A key file needs at least two lines: the untrusted comment, then the Base64 key line. Later
  // lines are ignored.
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail(kInvalidEncoding);
  // The key line is 42 bytes: 2 algorithm bytes, an 8-byte key id at offset 2 and the 32-byte
  // Ed25519 key at offset 10 (2 + 8 + 32).
  auto bin = decode_line(lines[1], 42);
  if (!bin) return fail(bin.error());
  // A key accepts only "Ed"; any other pair is reported as an unsupported algorithm, not as bad
  // encoding.
  if ((*bin)[0] != 'E' || (*bin)[1] != 'd') return fail(kUnsupportedAlgorithm);
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bin->data() + 2, 8);
  std::memcpy(key.key.data(), bin->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = split_lines(text);
  // A signature needs four lines in order: untrusted comment, signature line, trusted comment and
  // global signature line.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail(kInvalidEncoding);
  }
  // The signature line is 74 bytes: 2 algorithm bytes, an 8-byte key id and a 64-byte signature (2
  // + 8 + 64).
  auto bin = decode_line(lines[1], 74);
  if (!bin) return fail(bin.error());
  auto global = decode_line(lines[3], 64);
  if (!global) return fail(global.error());
  MinisignSignature sig;
  // "ED" marks a signature over the BLAKE2b-512 digest of the file, and "Ed" marks one over the
  // file's own bytes. Both lines are decoded before the algorithm is read, so a bad line reports
  // an encoding fault first.
  if ((*bin)[0] == 'E' && (*bin)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*bin)[0] == 'E' && (*bin)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return fail(kUnsupportedAlgorithm);
  }
  std::memcpy(sig.key_id.data(), bin->data() + 2, 8);
  std::memcpy(sig.signature.data(), bin->data() + 10, 64);
  // The comment is kept without its prefix, exactly as it stands once the line end is cut, because
  // the global signature covers these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

// An object uses only one of the two hash states, picked once in the constructor.
struct PackageDigest::State {
#if LUMORIA_HAVE_LIBCRYPTO
  EVP_MD_CTX* evp = nullptr;  // null when libcrypto cannot give BLAKE2b: libsodium's then
  ~State() { EVP_MD_CTX_free(evp); }
#endif
  crypto_generichash_state sodium;
};

PackageDigest::PackageDigest() : state_(std::make_unique<State>()) {
#if LUMORIA_HAVE_LIBCRYPTO
  state_->evp = EVP_MD_CTX_new();
  // On success the libcrypto context is used and libsodium's state is never initialised. Any
  // failure frees the context and falls through to libsodium.
  if (state_->evp && EVP_DigestInit_ex(state_->evp, EVP_blake2b512(), nullptr) == 1) return;
  EVP_MD_CTX_free(state_->evp);
  state_->evp = nullptr;
#endif
  (void)sodium_ready();
  // Unkeyed generichash with 64 output bytes is BLAKE2b-512, the same digest as the libcrypto
  // path, so either back end yields the bytes a prehashed signature is checked against.
  crypto_generichash_init(&state_->sodium, nullptr, 0, crypto_generichash_BYTES_MAX);
}
PackageDigest::~PackageDigest() = default;

void PackageDigest::update(std::span<const std::uint8_t> bytes) {
  // Empty chunks are skipped, since an empty span's data pointer may be null.
  if (bytes.empty()) return;
#if LUMORIA_HAVE_LIBCRYPTO
  if (state_->evp) {
    EVP_DigestUpdate(state_->evp, bytes.data(), bytes.size());
    return;
  }
#endif
  crypto_generichash_update(&state_->sodium, bytes.data(), bytes.size());
}

// Returns the 64-byte BLAKE2b-512 digest from whichever back end the constructor picked.
std::array<std::uint8_t, 64> PackageDigest::finish() {
  std::array<std::uint8_t, 64> out{};
#if LUMORIA_HAVE_LIBCRYPTO
  if (state_->evp) {
    unsigned int n = 0;
    EVP_DigestFinal_ex(state_->evp, out.data(), &n);
    return out;
  }
#endif
  crypto_generichash_final(&state_->sodium, out.data(), out.size());
  return out;
}

bool is_prehashed_signature(std::string_view signature_text) {
  // Any decode or parse failure gives false, so a malformed signature counts as not prehashed.
  auto text = decode_file_text(signature_text);
  if (!text) return false;
  auto sig = parse_minisign_signature(*text);
  return sig && sig->prehashed;
}

Status verify_update_signature(std::span<const std::uint8_t> bytes, std::string_view signature_text,
                               std::string_view pubkey_text, const std::optional<std::array<std::uint8_t, 64>>& digest) {
  // The key and the signature both come Base64-wrapped around their file text. A failure in either
  // is returned before any cryptography runs.
  auto key_text = decode_file_text(pubkey_text);
  if (!key_text) return fail(key_text.error());
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return fail(key.error());

  auto sig_text = decode_file_text(signature_text);
  if (!sig_text) return fail(sig_text.error());
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) return fail(sig.error());

  // A key id mismatch gets its own message and is checked before any signature work.
  if (sig->key_id != key->key_id) return fail(kDifferentKey);
  // A failed libsodium start is reported as a failed verification.
  if (!sodium_ready()) return fail(kVerificationFailed);

  // libsodium wants a valid pointer even for an empty message.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* data = bytes.empty() ? &kEmpty : bytes.data();
  int rc;
  if (sig->prehashed) {
    static_assert(crypto_generichash_BYTES_MAX == 64);
    std::array<std::uint8_t, 64> hashed;
    // A digest the caller supplies is used as is, without checking it against bytes; otherwise the
    // whole package is hashed here. Either way the Ed25519 check runs over the 64-byte digest, not
    // over the package.
    if (digest) {
      hashed = *digest;
    } else {
      PackageDigest whole;
      whole.update(bytes);
      hashed = whole.finish();
    }
    rc = crypto_sign_verify_detached(sig->signature.data(), hashed.data(), hashed.size(), key->key.data());
  } else {
    rc = crypto_sign_verify_detached(sig->signature.data(), data, bytes.size(), key->key.data());
  }
  if (rc != 0) return fail(kVerificationFailed);

  // The global signature covers the 64 signature bytes followed by the trusted comment text, which
  // binds that comment to this signature. Both checks must pass.
  std::vector<std::uint8_t> global_message(sig->signature.begin(), sig->signature.end());
  global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                  key->key.data()) != 0) {
    return fail(kVerificationFailed);
  }
  return ok();
}

}  // namespace shell
