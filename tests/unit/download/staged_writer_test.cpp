// The stage a body passes through: the bytes and the digest that come out, and the buffers it
// makes for them, which is what the download's memory budget counts.

#include "launcher/staged_writer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <random>
#include <span>
#include <string>

#include "digest.hpp"
#include "scratch_files.hpp"

namespace ortavine::launcher {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t KiB = 1024;

TEST(StagedWriter, BuffersForAFileAreThePiecesItIsHandedOverIn) {
  struct Case {
    std::uint64_t size;
    std::size_t capacity;
    std::size_t buffers;
  };
  const Case cases[] = {
      {0, 16 * KiB, 1},
      {16 * KiB, 16 * KiB, 1},
      {16 * KiB + 1, 16 * KiB, 2},
      {64 * KiB, 512 * KiB, 1},
      {64 * KiB + 1, 512 * KiB, 2},  // 64 + 128
      {600 * KiB, 512 * KiB, 4},     // 64 + 128 + 256 + 512
      {100 * KiB, 32 * KiB, 4},      // 32 each
      {std::uint64_t{1} << 30, 512 * KiB, StagedWriter::buffer_count},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StagedWriter::buffers_for(c.size, c.capacity), c.buffers) << c.size << " in " << c.capacity;
  }
}

// A body in pieces of odd sizes through a writer held to `limit` buffers: the file and the digest
// are the body's, and no more buffers were made than allowed (or than the body could fill).
TEST(StagedWriter, AWriterHeldToFewerBuffersMakesNoMoreAndLosesNoByte) {
  struct Case {
    std::size_t body;
    std::size_t capacity;
    std::size_t limit;
  };
  const Case cases[] = {
      {5 * 1024 * KiB + 17, 512 * KiB, 1},
      {5 * 1024 * KiB + 17, 512 * KiB, 2},
      {5 * 1024 * KiB + 17, 512 * KiB, StagedWriter::buffer_count},
      {600 * KiB, 512 * KiB, StagedWriter::buffers_for(600 * KiB, 512 * KiB)},
      {600 * KiB, 512 * KiB, StagedWriter::buffer_count},  // unheld, it still fills no more than four
      {300 * KiB, 32 * KiB, 3},
  };
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("staged_writer_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  std::mt19937_64 random(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + " bytes, buffers of " + std::to_string(c.capacity) + ", at most " +
                 std::to_string(c.limit));
    std::string body(c.body, '\0');
    for (auto& byte : body) byte = static_cast<char>(random());
    auto file = platform::FileWriter::open_partial(dir / "x.part", dir / "x.bin", true);
    ASSERT_TRUE(file) << file.error();

    StagedWriter staged(c.capacity);
    staged.limit_buffers(c.limit);
    ASSERT_TRUE(staged.begin());
    const auto* bytes = reinterpret_cast<const std::byte*>(body.data());
    for (std::size_t at = 0, piece = 1; at < body.size(); at += piece, piece = piece * 3 % 40000 + 1) {
      piece = std::min(piece, body.size() - at);
      ASSERT_TRUE(staged.add(std::span(bytes + at, piece), *file));
    }
    auto digest = staged.finish(*file);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, test::sha256_hex(body));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(test::read_file(dir / "x.bin"), body);
    EXPECT_LE(staged.buffers_made(), c.limit);
    EXPECT_LE(staged.buffers_made(), StagedWriter::buffers_for(c.body, c.capacity));
    EXPECT_GE(staged.buffers_made(), 1u);
  }
  fs::remove_all(dir);
}

TEST(StagedWriter, SmallBuffersComeAllAtOnceAndALimitNeverDropsBelowWhatIsMade) {
  StagedWriter small(16 * KiB);
  EXPECT_EQ(small.buffers_made(), StagedWriter::buffer_count);
  small.limit_buffers(1);
  EXPECT_EQ(small.buffer_limit(), StagedWriter::buffer_count);

  StagedWriter large(512 * KiB);
  EXPECT_EQ(large.buffers_made(), 0u);
  large.limit_buffers(0);
  EXPECT_EQ(large.buffer_limit(), 1u);
  large.limit_buffers(99);
  EXPECT_EQ(large.buffer_limit(), StagedWriter::buffer_count);
}

}  // namespace
}  // namespace ortavine::launcher
