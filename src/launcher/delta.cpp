/*
 * Plans how to build a new file from an old one and checks the result by digest. plan_delta
 * returns steps in the order of the new file: whole chunks the old file has are copied, and the
 * gaps between them are searched block by block, with the rest fetched. Block matches rest on
 * short digests only, so chunks_to_check marks the chunks that still need their full SHA-256
 * compared. chunk_matches does that for a chunk held in memory, ChunkChecker for a stream of
 * consecutive chunks arriving in pieces of any size.
 */
#include "launcher/delta.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "launcher/digest_text.hpp"

namespace ortavine::launcher {

namespace {

// A view into the chunk itself, not a copy: the chunk must outlive every map that uses it as a
// key.
std::string_view digest_key(const Chunk& chunk) {
  return {reinterpret_cast<const char*>(chunk.sha256.data()), chunk.sha256.size()};
}

// Looking for a run's blocks from one side stops after this many in a row were not there: an edit
// is one stretch, and past it that side's alignment finds nothing more.
constexpr int misses_before_giving_up = 8;

// Collects steps and merges neighbours that continue each other, so two fetched blocks at 0 and
// 4096 become one fetch of 8192 bytes. Only fetches are held to largest_range; a copy may grow
// without limit. Steps that differ in whole_chunks stay apart, because chunks_to_check skips
// chunks on the strength of that flag.
class Steps {
 public:
  void add(DeltaStep::Kind kind, std::uint64_t from, std::uint64_t length, bool whole_chunks) {
    if (!steps_.empty()) {
      DeltaStep& last = steps_.back();
      const bool copy = kind == DeltaStep::Kind::Copy;
      const bool joins = last.kind == kind && last.whole_chunks == whole_chunks &&
                         last.from + last.length == from && (copy || last.length + length <= largest_range);
      if (joins) {
        last.length += length;
        return;
      }
    }
    steps_.push_back({kind, from, length, whole_chunks});
  }
  std::vector<DeltaStep> take() { return std::move(steps_); }

 private:
  std::vector<DeltaStep> steps_;
};

struct Block {
  // For a Fetch this is also the step's `from`; a Copy's `from` is an offset in the old file
  // instead.
  std::uint64_t offset;  // in the new file
  std::size_t length;
  const BlockDigest* digest;
};

}  // namespace

std::vector<DeltaStep> plan_delta(const ChunkIndex& wanted, const std::vector<Chunk>& old_chunks,
                                  const OldBlockDigest& old_block) {
  std::unordered_map<std::string_view, const Chunk*> have;
  have.reserve(old_chunks.size());
  std::uint64_t old_size = 0;
  for (const Chunk& chunk : old_chunks) {
    // When the old file holds the same chunk more than once, emplace keeps the first; any of them
    // would serve.
    have.emplace(digest_key(chunk), &chunk);
    old_size = std::max(old_size, chunk.offset + chunk.length);
  }
  const std::size_t n = wanted.chunks.size();
  std::vector<const Chunk*> source(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    const auto found = have.find(digest_key(wanted.chunks[i]));
    if (found != have.end() && found->second->length == wanted.chunks[i].length) source[i] = found->second;
  }

  Steps steps;
  std::vector<Block> blocks;
  std::vector<std::optional<std::uint64_t>> copied_from;
  for (std::size_t i = 0; i < n;) {
    if (source[i] != nullptr) {
      steps.add(DeltaStep::Kind::Copy, source[i]->offset, wanted.chunks[i].length, true);
      ++i;
      continue;
    }
    // A run of chunks the old file lacks. It ends at a chunk with a source or at the end of the
    // file, so source[first - 1] and source[i] can be followed below whenever they exist.
    const std::size_t first = i;
    while (i < n && source[i] == nullptr) ++i;
    const std::uint64_t run_start = wanted.chunks[first].offset;
    const std::uint64_t run_end = wanted.chunks[i - 1].offset + wanted.chunks[i - 1].length;
    // The old bytes that the run most likely replaces lie between the old copies of its
    // neighbours. Without a neighbour, the start or the end of the old file stands in.
    const std::uint64_t before_end = first > 0 ? source[first - 1]->offset + source[first - 1]->length : 0;
    const std::uint64_t after_start = i < n ? source[i]->offset : old_size;

    blocks.clear();
    for (std::size_t c = first; c < i; ++c) {
      const Chunk& chunk = wanted.chunks[c];
      for (std::size_t b = 0; b < blocks_in(chunk.length); ++b) {
        const std::uint64_t at = std::uint64_t{b} * index_block_size;
        blocks.push_back(
            {chunk.offset + at,
             static_cast<std::size_t>(std::min<std::uint64_t>(index_block_size, chunk.length - at)),
             &wanted.blocks[wanted.first_block[c] + b]});
      }
    }
    copied_from.assign(blocks.size(), std::nullopt);
    // Without a way to read old blocks, every block of the run is fetched.
    if (old_block) {
      auto found_at = [&](const Block& block, std::uint64_t at) {
        if (at + block.length > old_size) return false;
        const auto digest = old_block(at, block.length);
        return digest && *digest == *block.digest;
      };
      // Forward pass, aligned to the chunk before the run: with run_start 100000 and before_end
      // 90000, the block at 108192 is looked for at 98192. This finds what lies ahead of an edit.
      int misses = 0;
      for (std::size_t k = 0; k < blocks.size() && misses < misses_before_giving_up; ++k) {
        const std::uint64_t at = before_end + (blocks[k].offset - run_start);
        if (found_at(blocks[k], at)) {
          copied_from[k] = at;
          misses = 0;
        } else {
          ++misses;
        }
      }
      // Backward pass, aligned to the chunk after the run, which finds what an insertion or
      // removal has shifted: with run_end 300000 and after_start 290000, the block at 295904 is
      // looked for at 285904. Blocks the first pass found are kept and count as hits.
      misses = 0;
      for (std::size_t k = blocks.size(); k-- > 0 && misses < misses_before_giving_up;) {
        if (copied_from[k]) {
          misses = 0;
          continue;
        }
        const std::uint64_t before = run_end - blocks[k].offset;
        // The block would start before the old file does, and earlier blocks would lie further out
        // still.
        if (before > after_start) break;
        const std::uint64_t at = after_start - before;
        if (found_at(blocks[k], at)) {
          copied_from[k] = at;
          misses = 0;
        } else {
          ++misses;
        }
      }
    }
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      if (copied_from[k]) {
        steps.add(DeltaStep::Kind::Copy, *copied_from[k], blocks[k].length, false);
      } else {
        steps.add(DeltaStep::Kind::Fetch, blocks[k].offset, blocks[k].length, false);
      }
    }
  }
  return steps.take();
}

std::uint64_t fetched_bytes(const std::vector<DeltaStep>& steps) {
  std::uint64_t total = 0;
  for (const auto& step : steps) {
    if (step.kind == DeltaStep::Kind::Fetch) total += step.length;
  }
  return total;
}

// The step lengths are added up to give positions in the new file. A chunk is excused only when it
// lies wholly inside one whole-chunk copy; a chunk made from blocks, or not reached by the steps,
// stays marked.
std::vector<bool> chunks_to_check(const ChunkIndex& wanted, const std::vector<DeltaStep>& steps) {
  std::vector<bool> check(wanted.chunks.size(), true);
  std::uint64_t offset = 0;
  std::size_t chunk = 0;
  for (const auto& step : steps) {
    const std::uint64_t end = offset + step.length;
    while (chunk < wanted.chunks.size() && wanted.chunks[chunk].offset + wanted.chunks[chunk].length <= end) {
      // Whole-chunk copies begin and end at chunk boundaries.
      if (step.whole_chunks && wanted.chunks[chunk].offset >= offset) check[chunk] = false;
      ++chunk;
    }
    offset = end;
  }
  return check;
}

// A wrong length or a failed digest calculation counts as no match. `chunk` must be a valid
// position in the index.
bool chunk_matches(const ChunkIndex& index, std::size_t chunk, std::span<const std::byte> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (bytes.size() != index.chunks[chunk].length ||
      EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    return false;
  }
  return std::memcmp(digest.data(), index.chunks[chunk].sha256.data(), 32) == 0;
}

struct ChunkChecker::Context {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(context); }
};

ChunkChecker::ChunkChecker(const ChunkIndex& index, std::size_t first, std::size_t count)
    : index_(index), next_(first), end_(first + count), context_(std::make_unique<Context>()) {
  if (next_ < end_) EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr);
}

// Defined here because unique_ptr needs the complete Context to delete it.
ChunkChecker::~ChunkChecker() = default;

// Pieces may end anywhere: with 20000 bytes left in a chunk, a piece of 30000 closes it and puts
// 10000 into the next. Success means that each chunk completed so far matched; one still partly
// filled has not been judged.
Result<void> ChunkChecker::add(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (next_ == end_) return Error("the server sent more than the range asked for");
    const std::uint64_t left = index_.chunks[next_].length - in_chunk_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
    if (EVP_DigestUpdate(context_->context, bytes.data(), n) != 1) return Error("SHA-256 is not available");
    in_chunk_ += n;
    bytes = bytes.subspan(n);
    if (in_chunk_ == index_.chunks[next_].length) {
      if (auto closed = close_chunk(); !closed) return closed;
    }
  }
  return {};
}

// Runs once in_chunk_ has reached the chunk's length. On a mismatch next_ stays at the failed
// chunk and the digest is already finished, so nothing more may be added after an error.
Result<void> ChunkChecker::close_chunk() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->context, digest.data(), &length) != 1 || length != 32) {
    return Error("SHA-256 is not available");
  }
  const Chunk& chunk = index_.chunks[next_];
  if (std::memcmp(digest.data(), chunk.sha256.data(), 32) != 0) {
    return Error("chunk " + std::to_string(next_) + " has the digest " + lower_hex(digest.data(), 32) +
                 " instead of the index's " + lower_hex(chunk.sha256.data(), 32));
  }
  ++next_;
  in_chunk_ = 0;
  // A finished context takes no more data until it is started again, which is needed only if
  // another chunk follows.
  if (next_ < end_ && EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) {
    return Error("SHA-256 is not available");
  }
  return {};
}

}  // namespace ortavine::launcher
