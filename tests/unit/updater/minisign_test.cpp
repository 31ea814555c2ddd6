/*
 * Tests signature checking with keys and signatures made by the minisign program, and base64
 * decoding with a table of strings. The fixture signs the same data once with each of minisign's
 * two algorithms, and its tests share the results and the `release.bin` that signing leaves
 * behind. For bad input the helpers decode a good file, change a line or a byte and encode it
 * again, so that a case is wrong just where it means to be. The failure texts are compared as
 * well, since they tell a wrong key from damaged data and from a malformed file.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "test_files.hpp"

namespace ortavine::updater {
namespace {

using test::base64;

// Decodes base64 with the updater's own decoder, for editing a signature file's text in a test.
std::string unbase64(std::string_view text) {
  auto bytes = decode_base64(text);
  // EXPECT and not ASSERT, which can only be used in functions that return void. A failed decode
  // is reported and the caller goes on with an empty text.
  EXPECT_TRUE(bytes) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Replaces line `index` of the decoded file text, then encodes the file again.
std::string with_line(const std::string& encoded_file, std::size_t index, const std::string& line) {
  std::string text = unbase64(encoded_file);
  std::size_t start = 0;
  // Each step goes past one newline, so `start` ends at the first byte of line `index`, counted
  // from 0. The text must have that many lines: otherwise `find` gives npos, and npos + 1 is 0,
  // which starts over at the first line.
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  const std::size_t end = text.find('\n', start);
  // The newline at `end` stays, so the lines after it keep their numbers.
  text.replace(start, end - start, line);
  return base64(text);
}

std::string line_of(const std::string& encoded_file, std::size_t index) {
  const std::string text = unbase64(encoded_file);
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Flips one byte of the binary payload held in base64 on line `index`.
std::string with_flipped_byte(const std::string& encoded_file, std::size_t index, std::size_t byte) {
  // The change is made in the decoded bytes, so the line remains valid base64 of the same length.
  // What fails afterwards is the check of the content, not the decoding. `byte` must lie within
  // the payload.
  std::string payload = unbase64(line_of(encoded_file, index));
  payload[byte] = static_cast<char>(payload[byte] ^ 0x01);
  return with_line(encoded_file, index, base64(payload));
}

class MinisignTest : public ::testing::Test {
 protected:
  // Keys and signatures are made once for the suite. GoogleTest reports a suite set-up that throws
  // as skipped tests, so the failure is kept and each test fails with it instead.
  static void SetUpTestSuite() {
    try {
      dir_ = new test::TempDir();
      key_ = test::make_minisign_key(dir_->path(), "studio");
      other_key_ = test::make_minisign_key(dir_->path(), "other");
      data_ = "launcher release bytes\n";
      // Since 7 is odd, the 1000 steps run through all 256 byte values, zero and those above 127
      // included, which text handling would be likely to damage.
      for (int i = 0; i < 1000; ++i) data_ += static_cast<char>(i * 7);
      // Both calls write `data_` to `release.bin`, so the file is left holding the bytes that the
      // `verify_file` checks expect.
      prehashed_ = test::minisign_sign_bytes(key_, dir_->path(), data_, false);
      legacy_ = test::minisign_sign_bytes(key_, dir_->path(), data_, true);
    } catch (const std::exception& error) {
      setup_failure_ = error.what();
    }
  }
  // If making the folder was what failed, the pointer is still null, and deleting null does
  // nothing.
  static void TearDownTestSuite() { delete dir_; }
  // A fatal failure here keeps the test body from running, so no test works with empty keys or
  // signatures.
  void SetUp() override { ASSERT_EQ(setup_failure_, "") << "the keys and signatures could not be made"; }

  static inline std::string setup_failure_;

  static inline test::TempDir* dir_ = nullptr;
  static inline test::MinisignKey key_;
  static inline test::MinisignKey other_key_;
  static inline std::string data_;
  static inline std::string prehashed_;
  static inline std::string legacy_;
};

// Shows first that the two signatures really use different algorithms; otherwise the loop could go
// through the same one twice unnoticed.
TEST_F(MinisignTest, SignaturesOfBothAlgorithmsVerify) {
  EXPECT_EQ(unbase64(line_of(prehashed_, 1)).substr(0, 2), "ED")
      << "minisign signs the BLAKE2b digest by default";
  EXPECT_EQ(unbase64(line_of(legacy_, 1)).substr(0, 2), "Ed") << "-l signs the bytes themselves";
  for (const auto& signature : {prehashed_, legacy_}) {
    EXPECT_EQ(verify(key_.pubkey, signature, test::bytes_of(data_)), Result<void>());
    EXPECT_EQ(verify_file(key_.pubkey, signature, dir_->path() / "release.bin"), Result<void>());
  }
}

TEST_F(MinisignTest, EmptyFileVerifies) {
  const std::string signature = test::minisign_sign_bytes(key_, dir_->path(), "", false);
  EXPECT_EQ(verify(key_.pubkey, signature, {}), Result<void>());
  // Signing the empty text has emptied the shared `release.bin`. The data is put back because
  // `SignaturesOfBothAlgorithmsVerify` reads that file and may run after this test.
  test::write_file(dir_->path() / "release.bin", data_);
}

// The key id decides which text comes back. Another key has another id and is reported as a
// different key, while a change in byte 10 of the key leaves the id in bytes 2 to 9 alone and ends
// in the general failure.
TEST_F(MinisignTest, AnyChangeFailsVerification) {
  std::string changed_data = data_;
  changed_data[100] = static_cast<char>(changed_data[100] ^ 0x20);
  const std::string failed = "The signature verification failed";
  struct Case {
    const char* what;
    std::string pubkey;
    std::string data;
    bool prehashed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a byte of the file", key_.pubkey, changed_data, true, failed},
      {"a byte of the file (legacy)", key_.pubkey, changed_data, false, failed},
      {"another key", other_key_.pubkey, data_, true,
       "The signature was created with a different key than the one provided"},
      // Byte 10 is the first byte of the Ed25519 key, after the algorithm and the key id.
      {"a byte of the key", with_flipped_byte(key_.pubkey, 1, 10), data_, true, failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(c.pubkey, c.prehashed ? prehashed_ : legacy_, test::bytes_of(c.data)), Error(c.expected))
        << c.what;
  }

  // The signature file itself: the trusted comment, the signature, the global signature.
  for (const auto& signature : {prehashed_, legacy_}) {
    // The prefix `trusted comment: ` is kept so that the file still parses. Only the global
    // signature covers the comment and can notice the change.
    const std::string comment = with_line(signature, 2, "trusted comment: release for tests!");
    const std::string ed_signature = with_flipped_byte(signature, 1, 20);
    const std::string global = with_flipped_byte(signature, 3, 5);
    // Byte 3 lies in the key id, so the file now names a key other than the one given.
    const std::string key_id = with_flipped_byte(signature, 1, 3);
    EXPECT_EQ(verify(key_.pubkey, comment, test::bytes_of(data_)), Error(failed));
    EXPECT_EQ(verify(key_.pubkey, ed_signature, test::bytes_of(data_)), Error(failed));
    EXPECT_EQ(verify(key_.pubkey, global, test::bytes_of(data_)), Error(failed));
    EXPECT_EQ(verify(key_.pubkey, key_id, test::bytes_of(data_)),
              Error("The signature was created with a different key than the one provided"));
  }
}

TEST_F(MinisignTest, MalformedKeysAndSignaturesAreRefusedWithTheirTexts) {
  const std::string invalid = "Invalid encoding in minisign data";
  const std::string unsupported = "This signature algorithm is not supported by this implementation";
  // Only the two-letter algorithm name at the start is changed, `ED` to `EX` here and `Ed` to `Bd`
  // in the key below. The lengths stay right, so the name alone is at fault.
  std::string wrong_algorithm = unbase64(line_of(prehashed_, 1));
  wrong_algorithm[1] = 'X';
  std::string wrong_key_algorithm = unbase64(line_of(key_.pubkey, 1));
  wrong_key_algorithm[0] = 'B';
  // Good base64 around bad text: 0xFF and 0xFE never occur in UTF-8, so the failure comes after
  // the decoding.
  const std::string not_utf8 = base64("untrusted comment: \xff\xfe\n");
  struct Case {
    const char* what;
    std::string pubkey;
    std::string signature;
    std::string expected;  // a prefix of the failure text
  };
  // Offsets in the texts count from 0: in `RWQ!` the `!`, code 33, is at 3, and the line break,
  // code 10, replaces the symbol at 8. The signature line has to be 74 bytes, 2 for the algorithm,
  // 8 for the key id and 64 for the signature, so 75 is one too many; the global signature has 64,
  // so 63 is one too few.
  const std::vector<Case> cases = {
      {"empty key", "", prehashed_, invalid},
      {"key of one line", base64("untrusted comment: x\n"), prehashed_, invalid},
      {"key line too short", with_line(key_.pubkey, 1, base64("Ed12345678")), prehashed_, invalid},
      {"key line not base64", with_line(key_.pubkey, 1, "RW!!"), prehashed_, invalid},
      {"key with another algorithm", with_line(key_.pubkey, 1, base64(wrong_key_algorithm)), prehashed_,
       unsupported},
      {"key not base64", "RWQ!", prehashed_, "Invalid symbol 33, offset 3."},
      {"key without padding", key_.pubkey.substr(0, key_.pubkey.find('=')), prehashed_,
       "Invalid input length."},
      {"key with a line break", key_.pubkey.substr(0, 8) + "\n" + key_.pubkey.substr(9), prehashed_,
       "Invalid symbol 10, offset 8."},
      {"key that is not UTF-8", not_utf8, prehashed_,
       "The signature " + not_utf8 + " could not be decoded, please check if it is a valid base64 string. "},
      {"empty signature", key_.pubkey, "", invalid},
      {"signature without trusted comment", key_.pubkey,
       with_line(prehashed_, 2, "comment: release for tests"), invalid},
      {"signature line too long", key_.pubkey, with_line(prehashed_, 1, base64(std::string(75, 'E'))),
       invalid},
      {"global signature too short", key_.pubkey, with_line(prehashed_, 3, base64(std::string(63, 'x'))),
       invalid},
      {"signature with another algorithm", key_.pubkey, with_line(prehashed_, 1, base64(wrong_algorithm)),
       unsupported},
      {"signature with a fifth line", key_.pubkey, base64(unbase64(prehashed_) + "more\n"), invalid},
      {"signature that is not UTF-8", key_.pubkey, not_utf8,
       "The signature " + not_utf8 + " could not be decoded"},
  };
  for (const auto& c : cases) {
    const auto result = verify(c.pubkey, c.signature, test::bytes_of(data_));
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().starts_with(c.expected)) << c.what << ": " << result.error();
  }
  // The table compares only how a text begins; this checks the end of the long one, with the bad
  // text as the key.
  const auto not_utf8_text = verify(not_utf8, prehashed_, {});
  ASSERT_FALSE(not_utf8_text);
  EXPECT_TRUE(
      not_utf8_text.error().ends_with("must be the contents of the `.sig` file produced when the release "
                                      "was signed, as a string."))
      << not_utf8_text.error();
}

// Each byte sequence has just one accepted text. In `Zg==` the `g` is 32, binary 100000, and only
// its top two bits belong to the byte; `h` is 33, which sets one of the unused bits, so `Zh==` is
// refused and not read as a second way to write `f`.
TEST(Base64Test, DecodesOnlyCanonicalPaddedText) {
  struct Case {
    std::string text;
    bool valid;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg", false, ""},        // padding is required
      {"Zg=", false, ""},       // the length must be a multiple of four
      {"Zh==", false, ""},      // bits beyond the last byte must be zero
      {"Z===", false, ""},      // a group keeps at least two symbols
      {"Zg==Zg==", false, ""},  // padding only at the very end
      {"Zm 9v", false, ""},
      {"Zm-_", false, ""},  // the URL-safe alphabet is another encoding
  };
  for (const auto& c : cases) {
    const auto result = decode_base64(c.text);
    EXPECT_EQ(result.has_value(), c.valid) << c.text;
    if (result && c.valid) EXPECT_EQ(std::string(result->begin(), result->end()), c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace ortavine::updater
