#include "launcher/download.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "launcher/cache.hpp"
#include "launcher/cache_lock.hpp"
#include "launcher/chunk_index.hpp"
#include "launcher/delta.hpp"
#include "launcher/digest_text.hpp"
#include "launcher/manifest.hpp"
#include "launcher/old_file_delta.hpp"
#include "launcher/partial_files.hpp"
#include "launcher/staged_writer.hpp"
#include "launcher/transfer_window.hpp"
#include "launcher/update_check.hpp"
#include "platform/file_reader.hpp"
#include "platform/file_writer.hpp"
#include "platform/folders.hpp"

namespace ortavine::launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t buffer_budget = download_buffer_budget;

// A transfer broken off mid-body goes on from where it stopped this many more times in one call.
constexpr int extra_attempts = 2;

// Large old files of large entries are not hashed before the download starts: each is settled
// beside it, and one that proves different by its index's samples costs no read of the whole (see
// settled_beside). At most this many, the largest reads, so the threads stay few.
constexpr std::uint64_t settled_beside_size = 64 * 1024 * 1024;
constexpr std::size_t settled_beside_at_most = 4;

// From this size on a part is worth resuming after the process is killed, so its validator goes to
// disk as soon as it gets there; a smaller part gets one only when its transfer breaks off.
constexpr std::uint64_t resumable_size = 256 * 1024;

// Brings the entries that need it in, several at a time, and hands them over in manifest order:
// each finished file waits, verified, under its partial name until every entry before it is done.
class Downloader {
 public:
  Downloader(shell::AppHandle& app, net::HttpClient& client, const net::ClientOptions& options,
             std::string_view origin, const Manifest& manifest, fs::path cache_dir,
             const std::vector<fs::path>& targets, fs::path partial_dir)
      : app_(app),
        client_(client),
        cancel_(options.cancel),
        origin_(origin),
        manifest_(manifest),
        cache_dir_(std::move(cache_dir)),
        targets_(targets),
        partial_dir_(std::move(partial_dir)),
        entries_(manifest.files.size()) {}

  Result<void> run() {
    const auto beside = settled_beside();
    // Into a cache that holds nothing yet, every entry is needed: no file is opened to learn that.
    const auto stale = cache_is_empty() ? std::vector<char>(entries_.size(), 1)
                                        : entries_needing_update(manifest_, targets_, cancel_, beside);
    if (cancel_.cancelled()) return Error("Failed to download updates: " + std::string(hashing_cancelled));
    // An entry's partial paths are made when its transfer starts: for a game of many small files,
    // making them all here held back the first request.
    std::unordered_set<fs::path::string_type> wanted;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].unsure = beside[i] != 0;
      entries_[i].needed = stale[i] != 0;
      if (!entries_[i].needed) continue;
      const std::string name = partial_name(manifest_.files[i].hash);  // hex digits only
      wanted.emplace(name.begin(), name.end());
    }
    // Parts of entries that are current already (or no longer listed) are of no more use.
    remove_unwanted_partials(wanted);
    remove_old_temporaries(cache_dir_, targets_);

    const std::uint64_t total = entries_.size();
    std::size_t handled = 0;
    for (;;) {
      start_more();
      collect_plans();
      for (; handled < entries_.size(); ++handled) {
        Entry& entry = entries_[handled];
        if (entry.stage == Stage::Failed) return fail_at(handled);
        if (entry.needed && entry.stage != Stage::Done) break;
        if (entry.needed) {
          if (auto placed = put_in_place(handled); !placed) {
            // A verified part that a later call can pick up (its validator is on disk) stays for it
            // to put in place without fetching it again; any other goes.
            if (entry.validator_saved) {
              (void)entry.file->close();
            } else {
              entry.file->remove();
            }
            entry.file.reset();
            entry.error = "Failed to write file: " + placed.error();
            return fail_at(handled);
          }
          entry.file.reset();
          forget_validator(entry);
          in_use_.erase(entry.partial.data.native());
        }
        const auto& path = manifest_.files[handled].path;
        app_.emit("update-progress", progress_json(make_progress(handled + 1, total, path)));
      }
      if (handled == entries_.size()) return {};
      start_more();  // handing over may have freed a part's name that a later entry waits for
      // Ranges written since may have freed memory that another file's ranges wait for.
      for (std::size_t i = handled; i < next_start_; ++i) {
        if (entries_[i].delta && !entries_[i].delta->steps.empty()) ask_for_ranges(i);
      }
      if (transfers_.empty() && delta_requests_.empty()) {
        // Only old files being cut: nothing to serve meanwhile.
        if (wait_for_a_plan()) continue;
        // Nothing in flight and the next entry not done: it could not be started.
        entries_[handled].stage = Stage::Failed;
        entries_[handled].error =
            "Failed to download " + manifest_.files[handled].path + ": it could not be started";
        return fail_at(handled);
      }
      for (auto& ended : client_.wait()) {
        window_.ended(ended.answered_after);
        finish(ended);
      }
    }
  }

 private:
  enum class Stage { Waiting, Running, Done, Failed };

  struct Transfer;
  struct DeltaWork;

  struct Entry {
    std::unique_ptr<DeltaWork> delta;  // while the file is made from the old one and ranges
    bool needed = false;
    bool unsure = false;  // needed unless its old file proves to be the new one (settled_beside)
    Stage stage = Stage::Waiting;
    PartialFiles partial;
    std::optional<platform::FileWriter> file;  // open while running, closed once done
    bool validator_saved = false;              // the part's validator file exists
    std::string error;
  };

  // One entry's transfer in flight (and the attempts that go on from where it broke off).
  struct Transfer {
    std::size_t index = 0;
    std::unique_ptr<StagedWriter> staged;
    std::uint64_t offset = 0;  // bytes the file had before this attempt, asked for with Range
    std::optional<std::string> validator;
    int attempt = 0;
    bool fresh_after_mismatch = false;  // the kept part proved wrong once: the file came whole since
    bool start_over = false;            // the answer to a Range request was of no use
    bool write_failed = false;          // the file can't be trusted to hold what was digested
    std::uint64_t received = 0;         // body bytes of this attempt
  };

  // An entry made from its old cache file and the bytes that it lacks, written in order.
  struct DeltaWork {
    std::unique_ptr<Transfer> transfer;  // its writer and validator; taken back for the whole file
    std::shared_ptr<const ChunkIndex> index;
    std::unique_ptr<PlanInBackground> planning;  // while the old file is hashed or cut
    std::vector<DeltaStep> steps;
    std::vector<bool> check;      // of each chunk: whether it is checked before it is written
    std::size_t next_step = 0;    // the next to write
    std::uint64_t step_done = 0;  // bytes of the next step written or held already
    std::size_t next_fetch = 0;   // the next step to look at for a range to ask for
    std::size_t chunk = 0;        // the chunk the next bytes belong to
    std::uint64_t written = 0;    // bytes of the new file written or held
    std::string held;             // the bytes so far of a chunk to check
    bool repairing = false;       // a chunk came out wrong and is being fetched whole
    std::ifstream old_file;
  };

  // A request of a delta: the index of a file, one range of a step, or a chunk fetched whole.
  struct DeltaRequest {
    enum class Kind { Index, Step, Chunk };
    Kind kind = Kind::Index;
    std::size_t index = 0;  // the entry
    std::size_t which = 0;  // the step or the chunk
    std::uint64_t from = 0;
    std::uint64_t length = 0;
    std::string body;                       // the index, or the range
    std::unique_ptr<ChunkChecker> checker;  // of a chunk
    bool unusable = false;                  // the answer can't serve the delta: take the whole file
  };

  // The entries whose old file is not hashed before the download starts: a large old file of a
  // large entry, as an update of a large asset leaves it, whether or not the sizes agree (only the
  // digest settles that a file is current). Each asks for its index at once and is
  // hashed beside the transfers meanwhile; the index's samples can settle that it differs (nothing
  // in common: the whole file comes, and the rest of the old one is not read), else its digest
  // does (current: nothing fetched), and only then is it cut. One with a part kept from an earlier
  // call is hashed before, as any other.
  std::vector<char> settled_beside() const {
    std::vector<std::pair<std::uint64_t, std::size_t>> large;  // the old file's size, the entry
    for (std::size_t i = 0; i < manifest_.files.size(); ++i) {
      const FileEntry& file = manifest_.files[i];
      std::error_code error;
      // The old file's size settles nothing (only the digest does), but its read is what is saved.
      if (file.size < settled_beside_size || !is_lower_hex_digest(lowercase(file.hash)) ||
          !fs::is_regular_file(targets_[i], error))
        continue;
      const std::uint64_t old_size = fs::file_size(targets_[i], error);
      if (error || old_size < settled_beside_size ||
          fs::exists(partial_files(partial_dir_, file.hash).data, error))
        continue;
      large.emplace_back(old_size, i);
    }
    std::stable_sort(large.begin(), large.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<char> beside(manifest_.files.size(), 0);
    for (std::size_t k = 0; k < std::min(large.size(), settled_beside_at_most); ++k)
      beside[large[k].second] = 1;
    return beside;
  }

  // Nothing in the cache folder but the launcher's own.
  bool cache_is_empty() const {
    std::error_code error;
    for (fs::directory_iterator it(cache_dir_, error), end; !error && it != end; it.increment(error)) {
      if (it->path().filename() != launcher_folder_name) return false;
    }
    return !error;
  }

  // The validator goes to disk beside the part once the part is worth resuming (or the transfer
  // breaks off), so that a small file costs no second file.
  Result<void> save_validator(Entry& entry, const Transfer& transfer) {
    if (entry.validator_saved || !transfer.validator) return {};
    if (auto saved = write_small_file(entry.partial.validator, *transfer.validator); !saved) return saved;
    entry.validator_saved = true;
    return {};
  }

  // Renames the verified part over the cache file. Where a folder of the cache lies on another file
  // system, no rename reaches: the part is copied beside the cache file, the copy checked to hold
  // the verified bytes, and the copy renamed there instead.
  Result<void> put_in_place(std::size_t index) {
    Entry& entry = entries_[index];
    auto placed = entry.file->commit();
    if (placed || !entry.file->commit_crossed_file_systems()) return placed;
    placed = copy_into_place(entry.partial.data, targets_[index], manifest_.files[index].hash);
    if (placed) entry.file->remove();
    return placed;
  }

  Result<void> copy_into_place(const fs::path& part, const fs::path& target, std::string_view digest) {
    auto reader = platform::FileReader::open(part, platform::FileReader::Links::Refuse);
    if (!reader) return Error(reader.error());
    auto copy = platform::FileWriter::create_beside(target);
    if (!copy) return Error(copy.error());
    StagedWriter& staged = *copy_stage();
    if (!staged.begin()) return Error("SHA-256 is not available");
    std::vector<std::byte> chunk(256 * 1024);
    for (;;) {
      if (cancel_.cancelled()) return Error(std::string(hashing_cancelled));
      auto n = reader->read(chunk);
      if (!n) return Error(n.error());
      if (*n == 0) break;
      if (auto added = staged.add(std::span(chunk).first(*n), *copy); !added) {
        staged.abandon();
        return added;
      }
    }
    auto copied = staged.finish(*copy);
    if (!copied) return Error(copied.error());
    // What was read back must be what was verified: a part changed since is never put in place.
    if (!same_digest(*copied, digest)) return Error("the part changed before it could be put in place");
    return copy->commit();  // a copy that is not committed is removed with its writer
  }

  StagedWriter* copy_stage() {
    if (!copy_staged_) copy_staged_ = std::make_unique<StagedWriter>();
    return copy_staged_.get();
  }

  void forget_validator(Entry& entry) {
    if (!entry.validator_saved) return;
    remove_quietly(entry.partial.validator);
    entry.validator_saved = false;
  }

  // Also notes the parts that stay, so that an entry whose part is not among them costs no look.
  // `wanted`: the partial names (partial_name) of the entries this call fetches.
  void remove_unwanted_partials(const std::unordered_set<fs::path::string_type>& wanted) {
    std::error_code error;
    std::vector<fs::path> unwanted;
    for (fs::directory_iterator it(partial_dir_, error), end; !error && it != end; it.increment(error)) {
      const fs::path name = it->path().filename();
      const bool data = name.extension() == ".part";
      if (!(data || name.extension() == ".validator") || !wanted.contains(name.stem().native())) {
        unwanted.push_back(it->path());
      } else if (data) {
        kept_at_start_.insert(it->path().native());
      }
    }
    for (const auto& path : unwanted) remove_quietly(path);
  }

  std::size_t in_flight() const { return transfers_.size() + delta_requests_.size(); }
  std::uint64_t buffered() const { return staged_bytes_ + buffered_ranges_; }

  // A transfer's stage costs the buffers its file can fill; an idle one, the buffers it has made.
  static std::uint64_t stage_cost(const StagedWriter& staged) {
    return staged.buffer_limit() * staged.capacity();
  }
  static std::uint64_t idle_cost(const StagedWriter& staged) {
    return staged.buffers_made() * staged.capacity();
  }

  void start_more() {
    while (in_flight() < window_.size() && next_start_ < entries_.size()) {
      Entry& entry = entries_[next_start_];
      if (!entry.needed) {
        ++next_start_;
        continue;
      }
      if (entry.partial.data.empty())
        entry.partial = partial_files(partial_dir_, manifest_.files[next_start_].hash);
      // Two entries of the same content share a partial name: the later waits for the earlier.
      if (in_use_.contains(entry.partial.data.native())) return;
      const std::uint64_t size = manifest_.files[next_start_].size;
      const std::size_t capacity = StagedWriter::capacity_for(size);
      const std::size_t buffers = StagedWriter::buffers_for(size, capacity);
      if (in_flight() > 0 && buffered() + buffers * capacity > buffer_budget) return;
      const std::size_t index = next_start_++;
      if (auto made = make_folder_of(targets_[index]); !made) {
        entry.stage = Stage::Failed;
        entry.error = "Failed to create directory: " + made.error();
        continue;
      }
      in_use_.insert(entry.partial.data.native());
      auto transfer = std::make_unique<Transfer>();
      transfer->index = index;
      transfer->staged = take_staged(capacity, buffers);
      if (!transfer->staged->begin()) {
        entry.stage = Stage::Failed;
        entry.error = "Failed to verify " + manifest_.files[index].path + ": SHA-256 is not available";
        release(std::move(transfer->staged));
        continue;
      }
      resume_from_kept(*transfer);
      if (entry.stage == Stage::Done || entry.stage == Stage::Failed) {
        release(std::move(transfer->staged));
        continue;
      }
      if (transfer->offset == 0 && worth_a_delta(index)) {
        ask_for_index(std::move(transfer));
        continue;
      }
      launch(std::move(transfer));
    }
  }

  // The folders of a game with many files are made once per call, not once per file.
  Result<void> make_folder_of(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (made_folders_.contains(folder.native())) return {};
    if (auto made = platform::create_dir_all(folder); !made) return made;
    made_folders_.insert(folder.native());
    return {};
  }

  // Picks up what an earlier call kept of this entry: its bytes go through the digest again, and
  // the rest is asked for. A kept part that is already the whole file needs no request at all.
  void resume_from_kept(Transfer& transfer) {
    Entry& entry = entries_[transfer.index];
    // A part that was not there at the start can't be there now: only this call writes parts
    // (under the cache's lock), and an earlier entry of the same content handed its part over
    // before this one started.
    if (!kept_at_start_.contains(entry.partial.data.native())) return;
    std::error_code error;
    if (!fs::is_regular_file(entry.partial.data, error)) return;
    auto validator = read_validator(entry.partial.validator);
    auto kept =
        validator ? transfer.staged->begin_from(entry.partial.data, cancel_) : Result<std::uint64_t>(0);
    if (!kept && cancel_.cancelled()) {
      // The launcher is closing: the part stays as it is, to go on from at the next start.
      entry.stage = Stage::Failed;
      entry.error = "Failed to download " + manifest_.files[transfer.index].path + ": " + kept.error();
      return;
    }
    if (!validator || !kept || *kept == 0) {
      transfer.staged->begin();
      remove_quietly(entry.partial.data);
      remove_quietly(entry.partial.validator);
      return;
    }
    entry.validator_saved = true;
    if (same_digest(transfer.staged->digest_so_far(), manifest_.files[transfer.index].hash)) {
      auto file = platform::FileWriter::open_partial(entry.partial.data, targets_[transfer.index], false);
      if (file && file->close()) {
        entry.file.emplace(std::move(*file));
        entry.stage = Stage::Done;
        return;
      }
    }
    transfer.offset = *kept;
    transfer.validator = std::move(validator);
  }

  // An update of a file whose old version is in the cache, large enough to have a chunk index.
  bool worth_a_delta(std::size_t index) const {
    std::error_code error;
    return manifest_.files[index].size >= smallest_indexed_file &&
           is_lower_hex_digest(lowercase(manifest_.files[index].hash)) &&
           fs::is_regular_file(targets_[index], error) && fs::file_size(targets_[index], error) > 0 && !error;
  }

  void ask_for_index(std::unique_ptr<Transfer> transfer) {
    const std::size_t index = transfer->index;
    Entry& entry = entries_[index];
    entry.stage = Stage::Running;
    entry.delta = std::make_unique<DeltaWork>();
    entry.delta->transfer = std::move(transfer);
    auto request = std::make_unique<DeltaRequest>();
    request->index = index;
    start_delta_request(std::move(request));
    // An old file that may be the new one is hashed while its index comes.
    if (entry.unsure) {
      entry.delta->planning = std::make_unique<PlanInBackground>(targets_[index], manifest_.files[index].hash,
                                                                 cancel_, [this] { client_.wake(); });
    }
  }

  // A range of the entry's new file: a step of the plan, or a chunk fetched whole.
  void ask_for_bytes(DeltaRequest::Kind kind, std::size_t index, std::size_t which, std::uint64_t from,
                     std::uint64_t length) {
    auto request = std::make_unique<DeltaRequest>();
    request->kind = kind;
    request->index = index;
    request->which = which;
    request->from = from;
    request->length = length;
    start_delta_request(std::move(request));
  }

  void start_delta_request(std::unique_ptr<DeltaRequest> request) {
    DeltaRequest* r = request.get();
    std::string url = origin_ + "/chunks/" + lowercase(manifest_.files[r->index].hash);
    std::vector<net::Header> headers;
    if (r->kind != DeltaRequest::Kind::Index) {
      url = origin_ + "/files/" + manifest_.files[r->index].path;
      headers.emplace_back(
          "Range", "bytes=" + std::to_string(r->from) + "-" + std::to_string(r->from + r->length - 1));
      r->body.reserve(r->length);
    }
    if (r->kind == DeltaRequest::Kind::Chunk)
      r->checker = std::make_unique<ChunkChecker>(*entries_[r->index].delta->index, r->which, 1);
    net::HeadHandler on_head = [this, r](const net::ResponseHead& head) -> Result<void> {
      if (r->kind == DeltaRequest::Kind::Index) {
        if (head.status != 200) r->unusable = true;
        return r->unusable ? Error("no chunk index") : Result<void>{};
      }
      // 200 is the whole file: the server ignores ranges, and the whole file is what to fetch.
      if (head.status != 206 || range_start(head) != r->from) {
        r->unusable = true;
        return Error("the server did not answer the range");
      }
      DeltaWork& w = *entries_[r->index].delta;
      if (!w.transfer->validator) w.transfer->validator = validator_of(head);
      return {};
    };
    net::BodySink sink = [this, r](std::span<const std::byte> piece) -> Result<void> {
      if (r->checker) {
        if (auto checked = r->checker->add(piece); !checked) {
          r->unusable = true;
          return checked;
        }
      } else if (r->kind == DeltaRequest::Kind::Index && r->body.size() + piece.size() > largest_index) {
        r->unusable = true;
        return Error("the chunk index is too large");
      } else if (r->kind == DeltaRequest::Kind::Step && r->body.size() + piece.size() > r->length) {
        r->unusable = true;
        return Error("the server sent more than the range asked for");
      }
      r->body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return {};
    };
    const net::TransferId id = client_.start(url, std::move(on_head), std::move(sink), std::move(headers));
    delta_requests_.emplace(id, std::move(request));
  }

  // Asks for the ranges of the entry's next missing chunks, as far as the window and the memory
  // budget allow.
  void ask_for_ranges(std::size_t index) {
    DeltaWork& work = *entries_[index].delta;
    while (work.next_fetch < work.steps.size() && in_flight() < window_.size()) {
      const DeltaStep& step = work.steps[work.next_fetch];
      if (step.kind == DeltaStep::Kind::Copy) {
        ++work.next_fetch;
        continue;
      }
      // A range is written only once every step before it in its file is, so one that arrives early
      // waits in memory: within the budget, but the file's next range may always be asked for.
      if (buffered() + step.length > buffer_budget && buffered_ranges_ > 0) return;
      buffered_ranges_ += step.length;
      ask_for_bytes(DeltaRequest::Kind::Step, index, work.next_fetch, step.from, step.length);
      ++work.next_fetch;
    }
  }

  // The index has come: the old file is cut beside the transfers, and the plan picked up once made.
  // Whatever fails here only means the whole file.
  void begin_delta(std::size_t index, const std::string& body) {
    DeltaWork& work = *entries_[index].delta;
    auto read = read_chunk_index(std::as_bytes(std::span(body.data(), body.size())));
    if (!read) return whole_file(index);
    work.index = std::make_shared<const ChunkIndex>(std::move(*read));
    if (work.planning) return work.planning->give_index(work.index);
    // The plan is picked up as soon as it is made, not only once a transfer beside it ends.
    work.planning =
        std::make_unique<PlanInBackground>(targets_[index], work.index, cancel_, [this] { client_.wake(); });
  }

  void collect_plans() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].delta && entries_[i].delta->planning && entries_[i].delta->planning->ready())
        continue_delta(i);
    }
  }

  // Waits for the first plan still being made; false when there is none.
  bool wait_for_a_plan() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].delta && entries_[i].delta->planning) {
        continue_delta(i);
        return true;
      }
    }
    return false;
  }

  void continue_delta(std::size_t index) {
    Entry& entry = entries_[index];
    DeltaWork& work = *entry.delta;
    auto planned = work.planning->take();
    work.planning.reset();
    if (!planned && cancel_.cancelled()) {
      return fail_delta(
          index, "Failed to download " + manifest_.files[index].path + ": " + std::string(hashing_cancelled),
          true);
    }
    if (planned && planned->current) return already_current(index);
    // An old file that can't be read needs a fresh copy, as it would by the check.
    entry.unsure = false;
    // Nothing in common (or no index): the ranges would only add requests.
    if (!planned || planned->steps.empty()) return whole_file(index);
    work.steps = std::move(planned->steps);
    work.check = chunks_to_check(*work.index, work.steps);
    work.old_file.open(targets_[index], std::ios::binary);
    auto opened = platform::FileWriter::open_partial(entry.partial.data, targets_[index], true);
    if (!work.old_file || !opened) return whole_file(index);
    entry.file.emplace(std::move(*opened));
    advance_delta(index);
  }

  // Writes the bytes that can be written now, in order, then asks for more ranges; at the end the
  // whole file is checked against the manifest as any download is. The bytes of a chunk that is not
  // copied whole wait until the chunk is complete and matches its digest; one that doesn't is
  // fetched whole before anything after it is written.
  void advance_delta(std::size_t index) {
    Entry& entry = entries_[index];
    DeltaWork& work = *entry.delta;
    Transfer& transfer = *work.transfer;
    const ChunkIndex& wanted = *work.index;
    std::vector<std::byte> buffer;
    while (!work.repairing && work.chunk < wanted.chunks.size()) {
      const DeltaStep& step = work.steps[work.next_step];
      const Chunk& chunk = wanted.chunks[work.chunk];
      const std::uint64_t n =
          std::min({step.length - work.step_done, chunk.offset + chunk.length - work.written,
                    std::uint64_t{1024 * 1024}});
      std::span<const std::byte> bytes;
      if (step.kind == DeltaStep::Kind::Copy) {
        buffer.resize(n);
        work.old_file.seekg(static_cast<std::streamoff>(step.from + work.step_done));
        if (!work.old_file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(n))) {
          return whole_file(index);  // the old file changed under us
        }
        bytes = buffer;
      } else {
        auto& done = fetched_ranges_[index];
        auto ready = done.find(work.next_step);
        if (ready == done.end()) break;
        bytes = std::as_bytes(std::span(ready->second)).subspan(work.step_done, n);
      }
      Result<void> added;
      if (work.check[work.chunk]) {
        work.held.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else {
        added = transfer.staged->add(bytes, *entry.file);
      }
      work.step_done += n;
      work.written += n;
      if (work.step_done == step.length) {
        if (step.kind == DeltaStep::Kind::Fetch) {
          buffered_ranges_ -= step.length;
          fetched_ranges_[index].erase(work.next_step);
        }
        ++work.next_step;
        work.step_done = 0;
      }
      if (added && work.written == chunk.offset + chunk.length) {
        if (work.check[work.chunk]) {
          if (!chunk_matches(wanted, work.chunk, std::as_bytes(std::span(work.held)))) {
            // A block's short digest matched bytes that were not the block: the chunk comes whole.
            work.held.clear();
            work.repairing = true;
            ask_for_bytes(DeltaRequest::Kind::Chunk, index, work.chunk, chunk.offset, chunk.length);
            break;
          }
          added = transfer.staged->add(std::as_bytes(std::span(work.held)), *entry.file);
          work.held.clear();
        }
        ++work.chunk;
      }
      if (added && !entry.validator_saved && work.written >= resumable_size)
        added = save_validator(entry, transfer);
      if (!added) return fail_delta(index, "Failed to write file: " + added.error(), false);
    }
    if (work.chunk < wanted.chunks.size()) {
      ask_for_ranges(index);
      return;
    }
    auto digest = transfer.staged->finish(*entry.file);
    if (!digest) return fail_delta(index, "Failed to write file: " + digest.error(), false);
    if (!same_digest(*digest, manifest_.files[index].hash)) {
      // Every chunk matched the index, yet the file is not the manifest's: the index was wrong.
      return whole_file(index);
    }
    if (auto closed = entry.file->close(); !closed) {
      return fail_delta(index, "Failed to write file: " + closed.error(), false);
    }
    entry.stage = Stage::Done;
    auto staged = std::move(transfer.staged);
    drop_delta(index);
    release(std::move(staged));
  }

  // The chunk that came out wrong has come whole and matched: written, and on with the rest.
  void repaired(std::size_t index, const std::string& bytes) {
    Entry& entry = entries_[index];
    DeltaWork& work = *entry.delta;
    auto added = work.transfer->staged->add(std::as_bytes(std::span(bytes)), *entry.file);
    if (!added) return fail_delta(index, "Failed to write file: " + added.error(), false);
    work.repairing = false;
    ++work.chunk;
    advance_delta(index);
  }

  // The old file proved to be the new one: nothing to fetch or put in place.
  void already_current(std::size_t index) {
    Entry& entry = entries_[index];
    auto transfer = std::move(entry.delta->transfer);
    drop_delta(index);
    transfer->staged->abandon();
    release(std::move(transfer->staged));
    entry.needed = false;
    entry.unsure = false;
    entry.stage = Stage::Done;
    in_use_.erase(entry.partial.data.native());
  }

  // Ends the delta's requests and frees what it holds; the transfer is the caller's to take first.
  void drop_delta(std::size_t index) {
    end_delta_requests(index);
    for (auto& [step, bytes] : fetched_ranges_[index])
      buffered_ranges_ -= entries_[index].delta->steps[step].length;
    fetched_ranges_.erase(index);
    entries_[index].delta.reset();
  }

  void end_delta_requests(std::size_t index) {
    for (auto it = delta_requests_.begin(); it != delta_requests_.end();) {
      if (it->second->index != index) {
        ++it;
        continue;
      }
      client_.abort(it->first);
      if (it->second->kind == DeltaRequest::Kind::Step) buffered_ranges_ -= it->second->length;
      it = delta_requests_.erase(it);
    }
  }

  // The delta can't serve: the file comes whole, as it would without an index; but an old file
  // not yet known to differ waits for its digest.
  void whole_file(std::size_t index) {
    Entry& entry = entries_[index];
    if (entry.unsure && entry.delta->planning) {
      end_delta_requests(index);
      entry.delta->index.reset();
      return entry.delta->planning->give_index(nullptr);
    }
    auto transfer = std::move(entry.delta->transfer);
    drop_delta(index);
    transfer->staged->abandon();
    again(std::move(transfer), true);
  }

  void fail_delta(std::size_t index, std::string error, bool keep_partial) {
    Entry& entry = entries_[index];
    auto transfer = std::move(entry.delta->transfer);
    drop_delta(index);
    if (keep_partial && entry.file) {
      auto flushed = transfer->staged->flush(*entry.file);
      if (flushed) flushed = save_validator(entry, *transfer);
      if (!flushed) keep_partial = false;
    } else {
      transfer->staged->abandon();
    }
    fail(std::move(transfer), std::move(error), keep_partial);
  }

  void finish_delta_request(net::FinishedTransfer& ended) {
    auto found = delta_requests_.find(ended.id);
    if (found == delta_requests_.end()) return;
    auto request = std::move(found->second);
    delta_requests_.erase(found);
    const std::size_t index = request->index;
    if (!entries_[index].delta) return;
    const bool step = request->kind == DeltaRequest::Kind::Step;
    if (!ended.result) {
      const net::HttpError& error = ended.result.error();
      if (step) buffered_ranges_ -= request->length;
      if (error.kind == net::HttpError::Kind::Cancelled) {
        return fail_delta(
            index, "Failed to download " + manifest_.files[index].path + ": " + error.description, true);
      }
      return whole_file(index);
    }
    if (request->kind == DeltaRequest::Kind::Index) return begin_delta(index, request->body);
    if (request->kind == DeltaRequest::Kind::Chunk) {
      if (!request->checker->complete()) return whole_file(index);
      return repaired(index, request->body);
    }
    if (request->body.size() != request->length) {
      buffered_ranges_ -= request->length;
      return whole_file(index);
    }
    fetched_ranges_[index].emplace(request->which, std::move(request->body));
    advance_delta(index);
  }

  // A writer with buffers of `capacity` bytes that makes at most `buffers` of them (or keeps those
  // it already has, when it is a spare).
  std::unique_ptr<StagedWriter> take_staged(std::size_t capacity, std::size_t buffers) {
    auto spare = std::find_if(spare_staged_.begin(), spare_staged_.end(),
                              [&](const auto& staged) { return staged->capacity() == capacity; });
    std::unique_ptr<StagedWriter> staged;
    if (spare == spare_staged_.end()) {
      staged = std::make_unique<StagedWriter>(capacity);
    } else {
      staged = std::move(*spare);
      spare_staged_.erase(spare);
    }
    staged->limit_buffers(buffers);
    staged_bytes_ += stage_cost(*staged);
    return staged;
  }

  // Kept for the next transfer of its size, as far as the budget's share of idle writers allows.
  void release(std::unique_ptr<StagedWriter> staged) {
    staged_bytes_ -= stage_cost(*staged);
    std::uint64_t idle = 0;
    for (const auto& spare : spare_staged_) idle += idle_cost(*spare);
    if (idle + idle_cost(*staged) <= buffer_budget / 4) spare_staged_.push_back(std::move(staged));
  }

  void launch(std::unique_ptr<Transfer> transfer) {
    Transfer* t = transfer.get();
    Entry& entry = entries_[t->index];
    const FileEntry& file_entry = manifest_.files[t->index];
    entry.stage = Stage::Running;
    t->start_over = false;
    t->received = 0;

    std::vector<net::Header> headers;
    if (t->offset > 0 && t->validator) {
      headers.emplace_back("Range", "bytes=" + std::to_string(t->offset) + "-");
      headers.emplace_back("If-Range", *t->validator);
    }
    net::HeadHandler on_head = [this, t](const net::ResponseHead& head) -> Result<void> {
      return accept_head(*t, head);
    };
    net::BodySink sink = [this, t](std::span<const std::byte> piece) -> Result<void> {
      Entry& e = entries_[t->index];
      auto added = t->staged->add(piece, *e.file);
      t->received += piece.size();
      if (added && !e.validator_saved && t->offset + t->received >= resumable_size)
        added = save_validator(e, *t);
      if (!added) {
        t->write_failed = true;
        return Error("Failed to write file: " + added.error());
      }
      return {};
    };
    const net::TransferId id = client_.start(origin_ + "/files/" + file_entry.path, std::move(on_head),
                                             std::move(sink), std::move(headers));
    transfers_.emplace(id, std::move(transfer));
  }

  Result<void> accept_head(Transfer& t, const net::ResponseHead& head) {
    Entry& entry = entries_[t.index];
    const FileEntry& file_entry = manifest_.files[t.index];
    const bool asked_range = t.offset > 0;
    if (asked_range && head.status == 416) {
      t.start_over = true;
      return Error("the server refused the range");
    }
    // An error page is not the file: refuse it before anything is written.
    if (head.status < 200 || head.status > 299) {
      return Error("Failed to download " + file_entry.path + ": " +
                   net::describe_status(head.status, head.url));
    }
    const bool continues = asked_range && head.status == 206;
    if (continues && range_start(head) != t.offset) {
      t.start_over = true;
      return Error("the server answered another range");
    }
    if (!continues) {
      // The whole file: the server ignored the range, or the file changed since the kept part.
      t.offset = 0;
      t.staged->begin();
      t.validator = validator_of(head);
      forget_validator(entry);  // it is saved again once the new part is worth resuming
    }
    if (!entry.file) {
      auto opened = platform::FileWriter::open_partial(entry.partial.data, targets_[t.index], !continues);
      if (!opened) {
        t.write_failed = true;
        return Error("Failed to write file: " + opened.error());
      }
      entry.file.emplace(std::move(*opened));
    } else if (!continues) {
      // A retry within this call whose answer is the whole file: the file starts over too.
      entry.file.reset();
      auto opened = platform::FileWriter::open_partial(entry.partial.data, targets_[t.index], true);
      if (!opened) {
        t.write_failed = true;
        return Error("Failed to write file: " + opened.error());
      }
      entry.file.emplace(std::move(*opened));
    }
    return {};
  }

  // Bytes the partial file holds now, the next attempt's Range.
  std::uint64_t kept_size(const Entry& entry) const {
    std::error_code error;
    const auto size = fs::file_size(entry.partial.data, error);
    return error ? 0 : size;
  }

  void again(std::unique_ptr<Transfer> transfer, bool from_scratch) {
    Entry& entry = entries_[transfer->index];
    if (from_scratch) {
      transfer->staged->begin();
      transfer->offset = 0;
      transfer->validator.reset();
      if (entry.file) entry.file->remove();
      entry.file.reset();
      forget_validator(entry);
    } else {
      transfer->offset = kept_size(entry);
      if (!transfer->validator || transfer->offset == 0) return again(std::move(transfer), true);
    }
    launch(std::move(transfer));
  }

  void fail(std::unique_ptr<Transfer> transfer, std::string error, bool keep_partial) {
    Entry& entry = entries_[transfer->index];
    entry.stage = Stage::Failed;
    entry.error = std::move(error);
    if (entry.file) {
      if (keep_partial) {
        (void)save_validator(entry, *transfer);
        (void)entry.file->close();
      } else {
        entry.file->remove();
        forget_validator(entry);
      }
      entry.file.reset();
    }
    release(std::move(transfer->staged));
  }

  void finish(net::FinishedTransfer& ended) {
    auto found = transfers_.find(ended.id);
    if (found == transfers_.end()) return finish_delta_request(ended);
    auto transfer = std::move(found->second);
    transfers_.erase(found);
    Entry& entry = entries_[transfer->index];
    const FileEntry& file_entry = manifest_.files[transfer->index];

    if (ended.result) {
      if (!entry.file) {
        transfer->staged->abandon();
        return fail(std::move(transfer), "Failed to write file: the response ended before it began", false);
      }
      auto digest = transfer->staged->finish(*entry.file);
      if (!digest) {
        return fail(std::move(transfer), "Failed to write file: " + digest.error(), false);
      }
      if (!same_digest(*digest, file_entry.hash)) {
        // A kept part from before may be what is wrong: take the whole file once before giving up.
        if (transfer->offset > 0 && !transfer->fresh_after_mismatch) {
          transfer->fresh_after_mismatch = true;
          return again(std::move(transfer), true);
        }
        return fail(std::move(transfer),
                    "Failed to verify " + file_entry.path + ": the manifest gives the digest " +
                        file_entry.hash + " but the downloaded file has " + *digest,
                    false);
      }
      if (auto closed = entry.file->close(); !closed) {
        return fail(std::move(transfer), "Failed to write file: " + closed.error(), false);
      }
      entry.stage = Stage::Done;
      release(std::move(transfer->staged));
      return;
    }

    const net::HttpError& error = ended.result.error();
    if (error.kind == net::HttpError::Kind::Aborted && transfer->start_over &&
        transfer->attempt++ < extra_attempts) {
      transfer->staged->abandon();
      return again(std::move(transfer), true);
    }
    // Broken off: keep what arrived (in the file and in the digest alike), for the next attempt
    // of this call or of the next.
    const bool broken_off = error.kind == net::HttpError::Kind::Body ||
                            (error.kind == net::HttpError::Kind::Cancelled && entry.file.has_value());
    if (broken_off && entry.file) {
      auto flushed = transfer->staged->flush(*entry.file);
      if (flushed) flushed = save_validator(entry, *transfer);
      if (!flushed) return fail(std::move(transfer), "Failed to write file: " + flushed.error(), false);
    } else {
      transfer->staged->abandon();
    }
    switch (error.kind) {
      case net::HttpError::Kind::Body:
        // A stall is not retried: a player should not wait for the time-out three times.
        if (!error.timed_out && !cancel_.cancelled() && transfer->attempt++ < extra_attempts) {
          return again(std::move(transfer), false);
        }
        return fail(std::move(transfer), "Failed to read bytes: " + error.description, true);
      case net::HttpError::Kind::Aborted: {
        // A refused answer keeps what was kept before; a failed write leaves nothing usable.
        std::string text = transfer->start_over
                               ? "Failed to download " + file_entry.path + ": " + error.description
                               : error.description;
        const bool keep = !transfer->write_failed;
        return fail(std::move(transfer), std::move(text), keep);
      }
      default:
        return fail(std::move(transfer), "Failed to download " + file_entry.path + ": " + error.description,
                    true);
    }
  }

  // Ends the call at the failing entry: nothing after it is put in place. What this call fetched
  // for later entries goes, unless the launcher is closing: then every part is kept to go on from.
  Result<void> fail_at(std::size_t index) {
    const bool keep = cancel_.cancelled();
    for (auto& [id, transfer] : transfers_) {
      client_.abort(id);
      Entry& entry = entries_[transfer->index];
      if (keep && entry.file) {
        (void)transfer->staged->flush(*entry.file);
        (void)save_validator(entry, *transfer);
      } else {
        transfer->staged->abandon();
      }
    }
    transfers_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      Entry& entry = entries_[i];
      if (!entry.delta) continue;
      auto transfer = std::move(entry.delta->transfer);
      drop_delta(i);
      if (keep && entry.file) {
        (void)transfer->staged->flush(*entry.file);
        (void)save_validator(entry, *transfer);
      } else {
        transfer->staged->abandon();
      }
    }
    for (std::size_t i = index + 1; i < entries_.size(); ++i) {
      Entry& entry = entries_[i];
      if (!entry.file) continue;
      if (keep) {
        (void)entry.file->close();
      } else {
        entry.file->remove();
        forget_validator(entry);
      }
      entry.file.reset();
    }
    return Error(entries_[index].error);
  }

  shell::AppHandle& app_;
  net::HttpClient& client_;
  CancelSignal cancel_;
  std::string origin_;
  const Manifest& manifest_;
  fs::path cache_dir_;
  const std::vector<fs::path>& targets_;
  fs::path partial_dir_;
  std::vector<Entry> entries_;
  std::size_t next_start_ = 0;
  std::map<net::TransferId, std::unique_ptr<Transfer>> transfers_;
  std::map<net::TransferId, std::unique_ptr<DeltaRequest>> delta_requests_;
  std::map<std::size_t, std::map<std::size_t, std::string>> fetched_ranges_;  // entry, step: checked bytes
  std::uint64_t buffered_ranges_ = 0;  // bytes of ranges asked for and not yet written
  std::uint64_t staged_bytes_ = 0;     // the buffers of the digest stages of transfers in flight
  // Requests in flight at once, at most: over one HTTP/2 connection this hides the round trip of
  // each file behind the others'.
  TransferWindow window_;
  // Partial files of entries started and not yet handled.
  std::unordered_set<fs::path::string_type> in_use_;
  std::unordered_set<fs::path::string_type> kept_at_start_;  // parts kept from an earlier call
  std::unordered_set<fs::path::string_type> made_folders_;   // cache folders made by this call
  std::vector<std::unique_ptr<StagedWriter>> spare_staged_;
  std::unique_ptr<StagedWriter> copy_staged_;  // for parts copied into place, made when first needed
};
}  // namespace

DownloadProgress make_progress(std::uint64_t current, std::uint64_t total, std::string file) {
  DownloadProgress progress{current, total, std::move(file), 0.0f};
  progress.percent = static_cast<float>(current) / static_cast<float>(total) * 100.0f;
  return progress;
}

std::string progress_json(const DownloadProgress& progress) {
  char number[64];
  const auto written = std::to_chars(number, number + sizeof number, progress.percent);
  std::string percent(number, written.ptr);
  if (percent.find_first_of(".en") == std::string::npos)
    percent += ".0";  // "n": nan and inf stay as they are
  return "{\"current\":" + std::to_string(progress.current) + ",\"total\":" + std::to_string(progress.total) +
         ",\"file\":" + nlohmann::json(progress.file).dump() + ",\"percent\":" + percent + "}";
}

Result<void> download_updates(shell::AppHandle& app, std::string_view origin,
                              const net::ClientOptions& client_options) {
  net::HttpClient client(client_options);
  auto target = fetch_manifest_in_cache(client, app, origin);
  if (!target) return Error(target.error());

  // One writer at a time: a second download (of this launcher or another) waits for this one, and
  // so does a check, which would otherwise count half-written files.
  auto writing = lock_cache(target->cache_dir, platform::FileLock::Kind::Exclusive, client_options.cancel);
  if (!writing) return Error(writing.error());

  // Inside the cache, so that the final rename stays on the file system where the cache really is.
  auto partial_dir = launcher_folder(target->cache_dir, "partial");
  if (!partial_dir) return Error("Failed to create directory: " + partial_dir.error());
  // Where earlier launchers kept their parts, beside the cache: never used again.
  std::error_code ignored;
  fs::remove_all(target->cache_dir.parent_path() / "partial_downloads", ignored);
  return Downloader(app, client, client_options, origin, target->manifest, target->cache_dir, target->paths,
                    *partial_dir)
      .run();
}

}  // namespace ortavine::launcher
