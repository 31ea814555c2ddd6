#include "launcher/chunk_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "launcher/delta.hpp"
#include "scratch_files.hpp"

namespace ortavine::launcher {
namespace {

namespace fs = std::filesystem;

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

ChunkIndex index_of(const std::string& bytes) {
  const fs::path file = test::scratch_dir("chunk_index") / "file";
  test::write_file(file, bytes);
  auto index = index_file(file);
  fs::remove_all(file.parent_path());
  EXPECT_TRUE(index) << index.error();
  return index ? *index : ChunkIndex{};
}

std::span<const std::byte> as_bytes(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

using Digests = std::multiset<std::string>;
Digests digests(const ChunkIndex& index) {
  Digests all;
  for (const auto& chunk : index.chunks) all.emplace(reinterpret_cast<const char*>(chunk.sha256.data()), 32);
  return all;
}

// Chunks sizes stay in the limits and gather around the average; they cover the file in order.
TEST(ChunkCutter, ChunksCoverTheFileWithinTheLimits) {
  const std::string bytes = random_bytes(16 * 1024 * 1024 + 123, 1);
  const ChunkIndex index = index_of(bytes);
  ASSERT_GT(index.chunks.size(), 1u);
  EXPECT_EQ(index.file_size, bytes.size());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const Chunk& chunk = index.chunks[i];
    EXPECT_EQ(chunk.offset, offset);
    EXPECT_LE(chunk.length, max_chunk_size);
    if (i + 1 < index.chunks.size()) {
      EXPECT_GE(chunk.length, min_chunk_size);
    }
    offset += chunk.length;
  }
  EXPECT_EQ(offset, bytes.size());
  const double mean = static_cast<double>(bytes.size()) / static_cast<double>(index.chunks.size());
  EXPECT_GT(mean, average_chunk_size * 0.75);
  EXPECT_LT(mean, average_chunk_size * 1.5);
  // The cuts follow from the bytes alone: the same bytes, read again, cut the same.
  EXPECT_EQ(digests(index_of(bytes)), digests(index));
}

// The short digest of the old bytes at `offset`, as the download reads them from the old file.
OldBlockDigest blocks_of(const std::string& old_bytes) {
  return [&old_bytes](std::uint64_t offset, std::size_t length) -> std::optional<BlockDigest> {
    if (offset + length > old_bytes.size()) return std::nullopt;
    return short_digest(as_bytes(old_bytes.substr(offset, length)));
  };
}

// An edit changes only the chunks around it: every other chunk of the new file is one the old file
// had, so a delta fetches no more than a few chunks' worth; inside those chunks, the blocks the edit
// left are copied too, so that no more than a block each side of the edit is fetched beside it.
TEST(ChunkCutter, AnEditMovesOnlyTheCutsAroundIt) {
  const std::string old_bytes = random_bytes(8 * 1024 * 1024, 2);
  const ChunkIndex old_index = index_of(old_bytes);
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    std::uint64_t changed;  // bytes of the new file that the edit wrote
  };
  const Case cases[] = {
      {"1000 bytes inserted in the middle",
       [](std::string b) { return b.insert(4'000'000, random_bytes(1000, 3)); }, 1000},
      {"1 MiB inserted in the middle",
       [](std::string b) { return b.insert(4'000'000, random_bytes(1024 * 1024, 4)); }, 1024 * 1024},
      {"100 KiB removed", [](std::string b) { return b.erase(3'000'000, 100 * 1024); }, 0},
      {"one byte changed",
       [](std::string b) {
         b[5'000'000] ^= 1;
         return b;
       },
       1},
      {"bytes added at the start", [](std::string b) { return random_bytes(777, 5) + b; }, 777},
      {"bytes added at the end", [](std::string b) { return b + random_bytes(777, 6); }, 777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string new_bytes = c.edit(old_bytes);
    const ChunkIndex new_index = index_of(new_bytes);
    const auto steps = plan_delta(new_index, old_index.chunks);
    const std::uint64_t fetched = fetched_bytes(steps);
    EXPECT_GE(fetched, c.changed);
    // Around one edit, at most the two chunks it touches and a neighbour each side.
    EXPECT_LE(fetched, c.changed + 4 * max_chunk_size);
    EXPECT_GT(fetched, c.changed + 2 * index_block_size);  // the chunks are what the blocks save
    const auto fine = plan_delta(new_index, old_index.chunks, blocks_of(old_bytes));
    EXPECT_GE(fetched_bytes(fine), c.changed);
    EXPECT_LE(fetched_bytes(fine), c.changed + 2 * index_block_size);
    // The steps make the new file.
    std::string made;
    for (const auto& step : fine) {
      made += (step.kind == DeltaStep::Kind::Copy ? old_bytes : new_bytes).substr(step.from, step.length);
    }
    EXPECT_TRUE(made == new_bytes);
  }
}

TEST(DeltaPlan, StepsForTheUsualShapes) {
  const std::string bytes = random_bytes(3 * 1024 * 1024, 7);
  const ChunkIndex index = index_of(bytes);
  ASSERT_GT(index.chunks.size(), 4u);
  const std::size_t n = index.chunks.size();

  // The same file: one copy of all of it, no range.
  auto same = plan_delta(index, index.chunks);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].kind, DeltaStep::Kind::Copy);
  EXPECT_EQ(same[0].length, bytes.size());
  EXPECT_EQ(fetched_bytes(same), 0u);

  // Nothing in common: ranges of the whole file, each at most largest_range, in order.
  auto none = plan_delta(index, {});
  std::uint64_t next = 0;
  for (const auto& step : none) {
    EXPECT_EQ(step.kind, DeltaStep::Kind::Fetch);
    EXPECT_EQ(step.from, next);
    EXPECT_LE(step.length, largest_range);
    next += step.length;
  }
  EXPECT_EQ(next, bytes.size());

  // The old file lacks chunks 1 and 2: copy, one fetch of both, copy.
  std::vector<Chunk> old = index.chunks;
  old.erase(old.begin() + 1, old.begin() + 3);
  auto gap = plan_delta(index, old);
  ASSERT_EQ(gap.size(), 3u);
  EXPECT_EQ(gap[0].kind, DeltaStep::Kind::Copy);
  EXPECT_EQ(gap[1].kind, DeltaStep::Kind::Fetch);
  EXPECT_EQ(gap[1].from, index.chunks[1].offset);
  EXPECT_EQ(gap[1].length, index.chunks[1].length + index.chunks[2].length);
  EXPECT_EQ(gap[2].kind, DeltaStep::Kind::Copy);
  EXPECT_EQ(gap[2].length, bytes.size() - index.chunks[3].offset);
  // Only the fetched chunks are checked before they are written.
  const auto check = chunks_to_check(index, gap);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(check[i], i == 1 || i == 2) << i;

  // Chunks that moved in the old file: copies from where they are, not joined across the move.
  std::vector<Chunk> swapped = index.chunks;
  std::swap(swapped[0].offset, swapped[1].offset);
  auto moved = plan_delta(index, swapped);
  ASSERT_GE(moved.size(), 2u);
  EXPECT_EQ(moved[0].from, index.chunks[1].offset);
  EXPECT_EQ(fetched_bytes(moved), 0u);
}

TEST(ChunkChecker, RefusesAWrongChunkAndBytesBeyondTheRange) {
  const std::string bytes = random_bytes(2 * 1024 * 1024, 8);
  const ChunkIndex index = index_of(bytes);
  const std::string body = bytes;
  {
    ChunkChecker checker(index, 0, index.chunks.size());
    // In pieces that straddle chunk boundaries.
    for (std::size_t at = 0; at < body.size(); at += 10'000) {
      ASSERT_TRUE(checker.add(as_bytes(body.substr(at, 10'000))));
    }
    EXPECT_TRUE(checker.complete());
    EXPECT_FALSE(checker.add(as_bytes("x")));
  }
  {
    std::string wrong = body;
    wrong[index.chunks[1].offset + 5] ^= 0x20;
    ChunkChecker checker(index, 0, index.chunks.size());
    auto added = checker.add(as_bytes(wrong));
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().find("chunk 1 has the digest"), std::string::npos) << added.error();
  }
}

TEST(ChunkIndexFormat, ReadsWhatItWrites) {
  const ChunkIndex index = index_of(random_bytes(1024 * 1024 + 5, 9));
  const std::string written = write_chunk_index(index);
  EXPECT_EQ(written.substr(0, 4), "OCHX");
  auto read = read_chunk_index(as_bytes(written));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->file_size, index.file_size);
  ASSERT_EQ(read->chunks.size(), index.chunks.size());
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    EXPECT_EQ(read->chunks[i].offset, index.chunks[i].offset);
    EXPECT_EQ(read->chunks[i].length, index.chunks[i].length);
    EXPECT_EQ(read->chunks[i].sha256, index.chunks[i].sha256);
    EXPECT_EQ(read->first_block[i], index.first_block[i]);
  }
  EXPECT_EQ(read->blocks, index.blocks);
  // A block's digest is of its bytes: the chunk's, from its start, the last block shorter.
  const std::string bytes = random_bytes(1024 * 1024 + 5, 9);
  const Chunk& second = index.chunks[1];
  const std::size_t last = blocks_in(second.length) - 1;
  EXPECT_EQ(index.blocks[index.first_block[1]],
            short_digest(as_bytes(bytes.substr(second.offset, index_block_size))));
  EXPECT_EQ(index.blocks[index.first_block[1] + last],
            short_digest(as_bytes(bytes.substr(second.offset + last * index_block_size,
                                               second.length - last * index_block_size))));
  EXPECT_EQ(index.first_block[2], index.first_block[1] + last + 1);
}

// A small index made by hand: chunks of the given lengths, the file size their sum.
std::string made_index(std::vector<std::uint32_t> lengths, std::int64_t size_change = 0) {
  ChunkIndex index;
  for (auto length : lengths) {
    Chunk chunk;
    chunk.length = length;
    chunk.sha256.fill(static_cast<unsigned char>(length));
    index.add(chunk, as_bytes(std::string(length, 'b')));
  }
  index.file_size += size_change;
  return write_chunk_index(index);
}

TEST(ChunkIndexFormat, StrictReader) {
  const std::uint32_t lo = min_chunk_size, hi = max_chunk_size;
  const std::string good = made_index({lo, hi, 1});
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_version = good;
  bad_version[4] = 3;
  std::string version_1 = good;
  version_1[4] = 1;
  std::string many = good;
  many[19] = 1;  // the count's top byte: more chunks than any index of this size holds
  const std::size_t first_entry = 20 + 36 + 4 * (min_chunk_size / index_block_size);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"a last chunk shorter than the minimum", good, nullptr},
      {"a single chunk", made_index({5}), nullptr},
      {"empty", "", "shorter than its header"},
      {"cut inside the header", good.substr(0, 10), "shorter than its header"},
      {"cut inside the last block digest", good.substr(0, good.size() - 1),
       "ends inside the block digests of chunk 2"},
      {"cut inside the block digests of a chunk", made_index({hi}).substr(0, 20 + 36 + 100),
       "ends inside the block digests of chunk 0"},
      {"cut inside an entry", good.substr(0, first_entry + 20), "another number of chunks"},
      {"cut after an entry", good.substr(0, first_entry), "another number of chunks"},
      {"a count beyond the bytes", many, "another number of chunks"},
      {"a byte after the end", good + "x", "bytes after its last chunk"},
      {"a whole entry after the end", good + good.substr(good.size() - 40), "bytes after its last chunk"},
      {"another magic", bad_magic, "not a chunk index"},
      {"another version", bad_version, "version 3 is not known"},
      {"version 1, without block digests", version_1, "version 1 is not known"},
      {"no chunks", made_index({}), "another number of chunks"},
      {"a chunk of no bytes", made_index({lo, 0, 1}), "chunk 1 of the chunk index has a length outside"},
      {"a chunk above the maximum", made_index({hi + 1, 1}),
       "chunk 0 of the chunk index has a length outside"},
      {"a short chunk before the last", made_index({lo - 1, lo}),
       "chunk 0 of the chunk index has a length outside"},
      {"a file size above the sum", made_index({lo, 1}, 1), "don't add up"},
      {"a file size below the sum", made_index({lo, 1}, -1), "don't add up"},
      {"larger than any index read", std::string(largest_index + 1, 'x'), "larger than any"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_chunk_index(as_bytes(c.bytes));
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

}  // namespace
}  // namespace ortavine::launcher
