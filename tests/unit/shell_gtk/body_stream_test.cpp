/*
 * Drives the GInputStream that new_body_stream builds over a BodySource, pulling it to its end
 * through a seven-byte buffer and comparing what came out. TextSource supplies the bytes, can
 * finish with a failure instead of a plain end, and bumps a counter owned by the test when
 * destroyed, which shows when the stream lets go of it. A whole body, a failing one and a null
 * source are covered.
 */
#include "shell/gtk/body_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "shell/gtk/gobject_ptr.hpp"

namespace ortavine::shell::gtk {
namespace {

// Hands out `text` at most `chunk` bytes per read, then fails with `failure` if one is given.
class TextSource : public BodySource {
 public:
  TextSource(std::string text, std::size_t chunk, std::string failure, int* destroyed)
      : text_(std::move(text)), chunk_(chunk), failure_(std::move(failure)), destroyed_(destroyed) {}
  // A count, not a flag, so a second destruction would show as 2. The int must outlive the source.
  ~TextSource() override { ++*destroyed_; }

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    ++reads;
    // at_ stays within the text, so the subtraction can't wrap. "partial" with chunk 4 gives
    // "part" and "ial" over its reads, then 0, which is where the failure is raised.
    auto n = std::min({buffer.size(), chunk_, text_.size() - at_});
    if (n == 0 && !failure_.empty()) return Error(failure_);
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::optional<std::uint64_t> length() const override { return text_.size(); }

  int reads = 0;

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  std::string failure_;
  int* destroyed_;
};

// Returns what arrived before the end or the failure. error_text is written on failure alone, so
// an empty string stays empty after a good read.
std::string read_all(GInputStream* stream, std::string* error_text) {
  std::string out;
  char buffer[7];
  for (;;) {
    GError* error = nullptr;
    auto n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      *error_text = error->message;
      g_error_free(error);
      return out;
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(BodyStream, PassesTheBodyThroughInChunksAndReleasesTheSource) {
  int destroyed = 0;
  std::string body(1000, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  auto source = std::make_unique<TextSource>(body, 64, "", &destroyed);
  // Valid until the close below destroys the source, so reads has to be checked before that.
  auto* raw = source.get();
  GObjectPtr<GInputStream> stream(new_body_stream(std::move(source)));
  std::string error;
  EXPECT_EQ(read_all(stream.get(), &error), body);
  EXPECT_EQ(error, "");
  // Never more than the caller's buffer (7 bytes) per read: the body is never held whole.
  EXPECT_GE(raw->reads, static_cast<int>(body.size() / 7));
  EXPECT_TRUE(g_input_stream_close(stream.get(), nullptr, nullptr));
  EXPECT_EQ(destroyed, 1);
  stream.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(BodyStream, AReadFailureBecomesTheStreamsErrorWithItsText) {
  int destroyed = 0;
  GObjectPtr<GInputStream> stream(new_body_stream(std::make_unique<TextSource>(
      "partial", 4, "Failed to read file: Input/output error (os error 5)", &destroyed)));
  std::string error;
  EXPECT_EQ(read_all(stream.get(), &error), "partial");
  EXPECT_EQ(error, "Failed to read file: Input/output error (os error 5)");
  stream.reset();  // dropped without close: the source still goes
  EXPECT_EQ(destroyed, 1);
}

TEST(BodyStream, NoSourceIsAnEmptyBody) {
  GObjectPtr<GInputStream> stream(new_body_stream(nullptr));
  std::string error;
  EXPECT_EQ(read_all(stream.get(), &error), "");
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace ortavine::shell::gtk
