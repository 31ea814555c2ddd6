// What `ortavine_publish release` writes, read back by the launcher's own updater code: the
// document parses, every platform key finds its file, and the signature verifies with the key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "release_document.hpp"
#include "scratch_files.hpp"
#include "updater/minisign.hpp"
#include "updater/release.hpp"
#include "updater/signed_version.hpp"

namespace ortavine::publish {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk. A file that can't be opened gives an empty
// text and no failure here, so it shows up in the caller's checks.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An outside tool does the encoding, so the key text does not come from the code under test. -w0
// keeps it on one line. The single quotes let the path hold spaces, but it must hold no single
// quote itself. The result stays beside the source as a .b64 file.
std::string base64_of_file(const fs::path& path) {
  const fs::path encoded = path.string() + ".b64";
  EXPECT_EQ(std::system(("base64 -w0 '" + path.string() + "' > '" + encoded.string() + "'").c_str()), 0);
  return read(encoded);
}

TEST(PublishedRelease, TheUpdaterReadsTheDocumentAndVerifiesTheFile) {
#ifdef _WIN32
  GTEST_SKIP() << "this test drives minisign and base64 through a POSIX shell";
#endif
  const fs::path root = test::scratch_dir("publish_accepted");
  fs::create_directories(root / "dist");
  // -W makes keys without a password, so signing needs none. The pair called other never signs
  // anything; it is there to be refused.
  for (const char* name : {"key", "other"}) {
    ASSERT_EQ(std::system(("minisign -G -W -p '" + (root / name).string() + ".pub' -s '" +
                           (root / name).string() + ".sec' >/dev/null")
                              .c_str()),
              0);
  }
  std::ofstream(root / "dist" / "Ortavine_1.2.0_x64-setup.exe", std::ios::binary)
      << "MZ" << std::string(5000, 'x');

  ReleaseRequest request;
  request.file = root / "dist" / "Ortavine_1.2.0_x64-setup.exe";
  // The version differs from the 1.2.0 in the file name, so the checks below show that it is taken
  // from the request, without its leading v.
  request.version = "v1.2.0-rc.1";
  request.notes = "Notes";
  request.secret_key = root / "key.sec";
  // The base ends in a slash here, and the expected URL still has just one before the file name.
  request.url_base = "https://127.0.0.1:8443/releases/";
  request.out_dir = root / "site" / "releases";
  auto summary = publish_release(request);
  ASSERT_TRUE(summary) << summary.error();

  auto body = updater::parse_json_body(read(summary->document));
  ASSERT_TRUE(body) << body.error();
  auto document = updater::ReleaseDocument::read(*body);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->version.to_string(), "1.2.0-rc.1");
  ASSERT_TRUE(document->pub_date.has_value());
  EXPECT_EQ(document->notes, "Notes");

  const std::string pubkey = base64_of_file(root / "key.pub");
  const std::string other_pubkey = base64_of_file(root / "other.pub");
  // The request names no platforms, so both keys come from the default, and they share one file.
  for (const char* platform : {"windows-x86_64", "linux-x86_64"}) {
    auto file = document->file_for(platform);
    ASSERT_TRUE(file) << platform << ": " << file.error();
    EXPECT_EQ(file->url, "https://127.0.0.1:8443/releases/Ortavine_1.2.0_x64-setup.exe");
    const fs::path published = request.out_dir / "Ortavine_1.2.0_x64-setup.exe";
    auto verified = updater::verify_file(pubkey, file->signature, published);
    EXPECT_TRUE(verified) << platform << ": " << verified.error();
    // And the check is a real one: another key refuses it.
    auto refused = updater::verify_file(other_pubkey, file->signature, published);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The signature was created with a different key than the one provided");
    // The signature vouches for the version: the one it was published as, not another.
    auto signature = updater::decode_signature(file->signature);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_TRUE(std::regex_match(
        signature->trusted_comment,
        std::regex("timestamp:[0-9]+\tfile:Ortavine_1\\.2\\.0_x64-setup\\.exe\tversion:1\\.2\\.0-rc\\.1")))
        << signature->trusted_comment;
    EXPECT_TRUE(updater::check_signed_version(signature->trusted_comment, document->version.to_string()));
    // The pre-release part counts: a file signed as 1.2.0-rc.1 must not pass for 1.2.0.
    EXPECT_FALSE(updater::check_signed_version(signature->trusted_comment, "1.2.0"));
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace ortavine::publish
