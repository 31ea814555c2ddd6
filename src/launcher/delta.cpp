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

std::string_view digest_key(const Chunk& chunk) {
  return {reinterpret_cast<const char*>(chunk.sha256.data()), chunk.sha256.size()};
}

}  // namespace

std::vector<DeltaStep> plan_delta(const ChunkIndex& wanted, const std::vector<Chunk>& old_chunks) {
  std::unordered_map<std::string_view, const Chunk*> have;
  have.reserve(old_chunks.size());
  for (const Chunk& chunk : old_chunks) have.emplace(digest_key(chunk), &chunk);

  std::vector<DeltaStep> steps;
  for (std::size_t i = 0; i < wanted.chunks.size(); ++i) {
    const Chunk& chunk = wanted.chunks[i];
    const auto found = have.find(digest_key(chunk));
    const bool copy = found != have.end() && found->second->length == chunk.length;
    DeltaStep step;
    step.kind = copy ? DeltaStep::Kind::Copy : DeltaStep::Kind::Fetch;
    step.from = copy ? found->second->offset : chunk.offset;
    step.length = chunk.length;
    step.first_chunk = i;
    step.chunks = 1;
    if (!steps.empty()) {
      DeltaStep& last = steps.back();
      const bool joins = last.kind == step.kind && last.from + last.length == step.from &&
                         (copy || last.length + step.length <= largest_range);
      if (joins) {
        last.length += step.length;
        ++last.chunks;
        continue;
      }
    }
    steps.push_back(step);
  }
  return steps;
}

std::uint64_t fetched_bytes(const std::vector<DeltaStep>& steps) {
  std::uint64_t total = 0;
  for (const auto& step : steps) {
    if (step.kind == DeltaStep::Kind::Fetch) total += step.length;
  }
  return total;
}

struct ChunkChecker::Context {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(context); }
};

ChunkChecker::ChunkChecker(const ChunkIndex& index, const DeltaStep& step)
    : index_(index),
      next_(step.first_chunk),
      end_(step.first_chunk + step.chunks),
      context_(std::make_unique<Context>()) {
  if (next_ < end_) EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr);
}

ChunkChecker::~ChunkChecker() = default;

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
  if (next_ < end_ && EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) {
    return Error("SHA-256 is not available");
  }
  return {};
}

}  // namespace ortavine::launcher
