// The package signature check: Base64 reader, Minisign formats, and real signatures
// made by the minisign command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/text.hpp"
#include "shell/update_signature.hpp"
#include "unit/update_signing.hpp"

namespace {

using update_test::bytes_of;
using update_test::encode_text;
using update_test::SigningKey;

// The verifier's error texts for a signature that does not match, for key or signature text that
// does not parse, and for an unknown algorithm tag. Tests compare whole strings, so any change to
// the verifier's wording must be made here too.
constexpr const char* kFailed = "The signature verification failed";
constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
constexpr const char* kUnsupported = "This signature algorithm is not supported by this implementation";

// Folds a Status into one string, "<ok>" on success or the error text otherwise, so one EXPECT_EQ
// checks success and also prints the actual text when it fails.
std::string error_of(const shell::Status& s) { return s ? std::string("<ok>") : s.error(); }

// One decoder case: ok decides whether expected holds the decoded text or the exact error text.
struct Base64Case {
  std::string input;
  std::string expected;  // decoded text, or the error text
  bool ok;
};

TEST(UpdateBase64, DecodesCanonicalTextAndNamesTheFirstFault) {
  // Offsets are zero-based and a symbol is reported by its byte value, e.g. "TWF$" fails on '$' at
  // offset 3. Only data symbols count toward the length: "T===" has one data symbol, which cannot
  // make a byte, so the length fault is reported, not the padding.
  const std::vector<Base64Case> cases = {
      {"", "", true},
      {"TWFu", "Man", true},
      {"TWE=", "Ma", true},
      {"TQ==", "M", true},
      {"TWFuTWE=", "ManMa", true},
      // A byte outside the alphabet, at its own offset.
      {"TWF$", "Invalid symbol 36, offset 3.", false},
      {"TW\nFu", "Invalid symbol 10, offset 2.", false},
      {"TWFu ", "Invalid symbol 32, offset 4.", false},
      {"TWFu-_", "Invalid symbol 45, offset 4.", false},
      {"TQ=$", "Invalid symbol 36, offset 3.", false},
      // Data after padding: the first '=' is out of place.
      {"TQ=A", "Invalid symbol 61, offset 2.", false},
      {"TQ==TWFu", "Invalid symbol 61, offset 2.", false},
      {"=TWF", "Invalid symbol 61, offset 0.", false},
      // Data symbols that cannot make whole bytes.
      {"T", "Invalid input length: 1", false},
      {"TWFuT", "Invalid input length: 5", false},
      {"T===", "Invalid input length: 1", false},
      // Padding that is missing, short or too long.
      {"TQ", "Invalid padding", false},
      {"TQ=", "Invalid padding", false},
      {"TWE", "Invalid padding", false},
      {"TWE==", "Invalid padding", false},
      {"TWFu=", "Invalid padding", false},
      {"TWFu====", "Invalid padding", false},
      // Bits past the last byte must be zero.
      {"TR==", "Invalid last symbol 82, offset 1.", false},
      {"TWF=", "Invalid last symbol 70, offset 2.", false},
  };
  // Success is asserted before got is dereferenced, so a decode that fails unexpectedly stops the
  // test instead of reading an empty result.
  for (const auto& c : cases) {
    auto got = shell::base64_decode(c.input);
    if (c.ok) {
      ASSERT_TRUE(got) << c.input << ": " << got.error();
      EXPECT_EQ(std::string(got->begin(), got->end()), c.expected) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), c.expected) << c.input;
    }
  }
}

// Lengths 0 through 69 reach every remainder modulo 3 many times, so no padding, one '=' and two
// '=' are each encoded and decoded back. The values n*37+255, cut to 8 bits, vary the bits that
// land in the last symbol.
TEST(UpdateBase64, EncodeRoundTripsEveryRemainder) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 70; ++n) {
    auto text = shell::base64_encode(bytes);
    auto back = shell::base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
    // The byte is appended after the check, so the first round trip is of the empty vector.
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 255));
  }
}

// Decoded key and signature files must be UTF-8. These cases fix the rules: well-formed 2, 3 and 4
// byte sequences pass; a bad lead byte, an overlong form, a surrogate, a value above U+10FFFF and
// a cut-off sequence fail.
TEST(UpdateUtf8, RejectsMalformedSequences) {
  EXPECT_TRUE(shell::is_valid_utf8("plain ascii"));
  EXPECT_TRUE(shell::is_valid_utf8("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(shell::is_valid_utf8("\xFF"));
  EXPECT_FALSE(shell::is_valid_utf8("\xC0\xAF"));          // overlong '/'
  EXPECT_FALSE(shell::is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(shell::is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(shell::is_valid_utf8("\xE2\x82"));          // cut short
}

class UpdateSignature : public ::testing::Test {
 protected:
  // The two keys are made once for the whole suite because on Linux each one runs the minisign
  // command. TearDownTestSuite deletes them, which removes their temporary folders.
  static void SetUpTestSuite() {
    key_ = new SigningKey("verify");
    other_ = new SigningKey("verify-other");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  void SetUp() override {
    // A key that could not be made fails each test here with a clear reason, instead of letting
    // later calls read empty key files.
    ASSERT_TRUE(key_->ok() && other_->ok()) << "the minisign command is needed";
  }
  static SigningKey* key_;
  static SigningKey* other_;
  const std::vector<std::uint8_t> package_ = bytes_of("package bytes \x00\x01\x02 of the release");
};
SigningKey* UpdateSignature::key_ = nullptr;
SigningKey* UpdateSignature::other_ = nullptr;

// The default form signs the BLAKE2b-512 digest of the package and the legacy form signs the bytes
// themselves. Checking prehashed first shows the two cases really differ. The empty package checks
// that zero bytes verify in both forms.
TEST_F(UpdateSignature, AcceptsHashedAndLegacySignatures) {
  auto hashed = key_->signature_file(package_);
  // value() requires the file to parse; on failure the message shows the whole signature file.
  ASSERT_TRUE(shell::parse_minisign_signature(hashed).value().prehashed) << hashed;
  EXPECT_EQ(error_of(shell::verify_update_signature(package_, encode_text(hashed), key_->pubkey())), "<ok>");

  auto legacy = key_->signature_file(package_, "legacy", /*legacy=*/true);
  ASSERT_FALSE(shell::parse_minisign_signature(legacy).value().prehashed) << legacy;
  EXPECT_EQ(error_of(shell::verify_update_signature(package_, encode_text(legacy), key_->pubkey())), "<ok>");

  std::vector<std::uint8_t> empty;
  // sign() already adds the outer Base64 layer that a manifest carries; signature_file output
  // above needed encode_text.
  EXPECT_EQ(error_of(shell::verify_update_signature(empty, key_->sign(empty), key_->pubkey())), "<ok>");
  EXPECT_EQ(error_of(shell::verify_update_signature(empty, key_->sign(empty, "x", true), key_->pubkey())), "<ok>");
}

// The digest taken chunk by chunk during a download stands in for hashing the package at
// the check: the same answers as without it, and only a hashed signature uses it.
TEST_F(UpdateSignature, DigestTakenInChunksGivesTheSameAnswers) {
  // Feeds the bytes to PackageDigest in slices of at most step bytes, with a shorter slice for
  // whatever remains. For example, step 7 over 30 bytes gives four slices of 7 and one of 2.
  auto digest_of = [](std::span<const std::uint8_t> bytes, std::size_t step) {
    shell::PackageDigest d;
    for (std::size_t at = 0; at < bytes.size(); at += step) d.update(bytes.subspan(at, std::min(step, bytes.size() - at)));
    return d.finish();
  };
  auto changed = package_;
  changed[5] ^= 0x10;
  const std::string hashed = key_->sign(package_), legacy = key_->sign(package_, "t", true);
  // The flag comes from the outer Base64 text; text that does not decode gives false instead of an
  // error.
  EXPECT_TRUE(shell::is_prehashed_signature(hashed));
  EXPECT_FALSE(shell::is_prehashed_signature(legacy));
  EXPECT_FALSE(shell::is_prehashed_signature("not base64!"));
  // signature binds to hashed or legacy above, which outlive cases. The answer "<other>" marks the
  // case that is checked against other_'s key.
  struct Case {
    const char* label;
    const std::string& signature;
    std::optional<std::array<std::uint8_t, 64>> digest;
    std::string answer;
  } cases[] = {
      {"hashed, digest in 1000-byte steps", hashed, digest_of(package_, 1000), "<ok>"},
      {"hashed, digest in one step", hashed, digest_of(package_, package_.size()), "<ok>"},
      {"hashed, digest of other bytes", hashed, digest_of(changed, 1000), kFailed},
      // A legacy signature covers the bytes themselves, whatever digest comes along.
      {"legacy, digest of other bytes", legacy, digest_of(changed, 1000), "<ok>"},
      {"another key goes first", hashed, digest_of(package_, 7), "<other>"},
  };
  for (const auto& c : cases) {
    const std::string& pubkey = c.answer == "<other>" ? other_->pubkey() : key_->pubkey();
    // The key id is compared before the digest is used, so even a correct digest gives the
    // different-key text.
    std::string expect = c.answer == "<other>" ? "The signature was created with a different key than the one provided" : c.answer;
    EXPECT_EQ(error_of(shell::verify_update_signature(package_, c.signature, pubkey, c.digest)), expect) << c.label;
  }
}

TEST_F(UpdateSignature, RefusesAnotherKeyAChangedPackageAndAChangedComment) {
  auto sig = key_->sign(package_);
  EXPECT_EQ(error_of(shell::verify_update_signature(package_, sig, other_->pubkey())),
            "The signature was created with a different key than the one provided");

  // For both forms, flipping one bit or adding one zero byte at the end must fail. The added byte
  // shows that the package length is covered too.
  for (bool legacy : {false, true}) {
    auto s = key_->sign(package_, "t", legacy);
    auto changed = package_;
    changed[3] ^= 0x01;
    EXPECT_EQ(error_of(shell::verify_update_signature(changed, s, key_->pubkey())), kFailed) << legacy;
    auto longer = package_;
    longer.push_back(0);
    EXPECT_EQ(error_of(shell::verify_update_signature(longer, s, key_->pubkey())), kFailed) << legacy;
  }

  // The trusted comment is covered by the global signature.
  auto file = key_->signature_file(package_, "version 0.2.0");
  // 13 is the length of "version 0.2.0", and the replacement is the same length. The signature
  // over the package stays valid; only the global signature over signature plus comment breaks.
  auto pos = file.find("version 0.2.0");
  ASSERT_NE(pos, std::string::npos);
  file.replace(pos, 13, "version 9.9.9");
  EXPECT_EQ(error_of(shell::verify_update_signature(package_, encode_text(file), key_->pubkey())), kFailed);
}

TEST_F(UpdateSignature, PassesTheReadersTextsThrough) {
  auto sig = key_->sign(package_);
  // Outer Base64 faults of either text reach the caller unchanged.
  EXPECT_EQ(error_of(shell::verify_update_signature(package_, sig, "TR==")), "Invalid last symbol 82, offset 1.");
  EXPECT_EQ(error_of(shell::verify_update_signature(package_, sig.substr(0, sig.size() - 1), key_->pubkey())),
            "Invalid padding");
  EXPECT_EQ(error_of(shell::verify_update_signature(package_, "\n" + sig, key_->pubkey())),
            "Invalid symbol 10, offset 0.");

  // Decoded bytes that are not UTF-8.
  std::string not_utf8 = shell::base64_encode(bytes_of("\xFF\xFE"));
  auto text = error_of(shell::verify_update_signature(package_, not_utf8, key_->pubkey()));
  EXPECT_EQ(text.rfind("The signature " + not_utf8 +
                           " could not be decoded, please check if it is a valid base64 string.",
                       0),
            0u)
      << text;
}

TEST_F(UpdateSignature, RefusesMalformedMinisignFiles) {
  auto sig_file = key_->signature_file(package_);
  // key_file is the decoded minisign public key file, and key_line is its second line, the Base64
  // key data between the first and second newline.
  auto key_text = shell::base64_decode(key_->pubkey());
  ASSERT_TRUE(key_text);
  std::string key_file(key_text->begin(), key_text->end());
  auto nl = key_file.find('\n');
  std::string key_line = key_file.substr(nl + 1, key_file.find('\n', nl + 1) - nl - 1);

  auto check = [&](const std::string& key, const std::string& sig) {
    return error_of(shell::verify_update_signature(package_, encode_text(sig), encode_text(key)));
  };
  // Keys.
  EXPECT_EQ(check("", sig_file), kInvalidEncoding);
  EXPECT_EQ(check("hello", sig_file), kInvalidEncoding);
  EXPECT_EQ(check(key_line + "\n", sig_file), kInvalidEncoding);  // no comment line
  EXPECT_EQ(check("untrusted comment: k\n" + key_line.substr(0, key_line.size() - 4) + "\n", sig_file),
            kInvalidEncoding);  // 39 bytes
  // CRLF line ends in the key file are accepted like LF ones.
  EXPECT_EQ(check("untrusted comment: k\r\n" + key_line + "\r\n", sig_file), "<ok>");
  {
    // Changing the second tag byte makes a tag the verifier does not know. It is reported as
    // unsupported, not as a bad encoding.
    auto raw = *shell::base64_decode(key_line);
    raw[1] = 'X';
    EXPECT_EQ(check("untrusted comment: k\n" + shell::base64_encode(raw) + "\n", sig_file), kUnsupported);
  }
  // Signatures.
  std::vector<std::string> lines;
  // The signature file ends in a newline, so it splits into exactly four lines: untrusted comment,
  // signature, trusted comment and global signature.
  for (std::size_t start = 0; start < sig_file.size();) {
    auto end = sig_file.find('\n', start);
    lines.push_back(sig_file.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l + "\n";
    return s;
  };
  // Each case breaks one part: no global signature, a wrong trusted-comment prefix, a signature
  // four symbols (three bytes) short, and a global signature far too short.
  EXPECT_EQ(check(key_file, join({lines[0], lines[1], lines[2]})), kInvalidEncoding);
  EXPECT_EQ(check(key_file, join({lines[0], lines[1], "comment: x", lines[3]})), kInvalidEncoding);
  EXPECT_EQ(check(key_file, join({lines[0], lines[1].substr(4), lines[2], lines[3]})), kInvalidEncoding);
  EXPECT_EQ(check(key_file, join({lines[0], lines[1], lines[2], "AAAA"})), kInvalidEncoding);
  {
    // raw[0] is the first byte of the signature's algorithm tag, so this case reaches the
    // unsupported text.
    auto raw = *shell::base64_decode(lines[1]);
    raw[0] = 'X';
    EXPECT_EQ(check(key_file, join({lines[0], shell::base64_encode(raw), lines[2], lines[3]})), kUnsupported);
  }
}

}  // namespace
