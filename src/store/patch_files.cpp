#include "store/patch_files.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/beneath.h"
#include "base/disk_space.h"
#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "net/failure_text.h"
#include "outside/host_layout.h"
#include "store/chunk_prover.h"
#include "store/chunks_on_disk.h"
#include "store/file_writer.h"
#include "store/patch_plan.h"

namespace skarnwold::store {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string damaged_chunk_text(std::string_view digest) {
  return "The patch server sent a damaged chunk (" + std::string(digest) +
         "). The server may be damaged or tampered with.";
}

// Chunks are small: a transfer spends most of its time waiting a round trip for its first byte, so
// many more travel at once than whole files do (HTTP/2 streams over a few connections), and the
// chunks held in memory, in flight or waiting for an earlier one, stay under 320 (80 MiB at the
// very most, about 13 MiB for chunks of the average size compressed by a third).
constexpr ParallelLimits chunk_limits{.connections = 8, .streams = 256, .most_started = 320};

// What the transfers may run ahead of the writer: arrived objects waiting for their proof, and
// proven chunks waiting for the disk, 32 MiB in all.
constexpr std::uint64_t arrived_byte_limit = 16ull * 1024 * 1024;
constexpr std::uint64_t proven_byte_limit = 16ull * 1024 * 1024;

class Patch {
 public:
  Patch(const std::vector<IndexFile>& files, const ChunkPatchOptions& options)
      : files_(files), options_(options) {}

  Result<ChunkPatchSummary> run();

 private:
  Error system_failure(int error_number, std::string_view what, const fs::path& path) const {
    return worded_failure(
        failure_kind_of_system_error(error_number), {.lead = options_.lead},
        std::string(what) + " " + path_text(path) + ": " + system_error_text(error_number));
  }

  Status open_game_folder();
  std::set<std::string> look_at_staging() const;
  Status check_space() const;
  void report(bool force);
  void count_arriving(std::size_t index, std::uint64_t received);
  std::optional<DownloadError> chunk_arrived(std::size_t index, Downloaded& downloaded);
  std::optional<std::string> fetch_again(std::size_t fetch, const std::string& address);
  Error download_failure(const ManyDownloadsError& failure) const;

  const std::vector<IndexFile>& files_;
  const ChunkPatchOptions& options_;
  BeneathFolder game_;
  PatchPlan plan_;
  // Objects from the transfers to the prover, and proven chunks from the prover to the writer.
  ChunkQueue arrived_queue_{arrived_byte_limit};
  ChunkQueue proven_queue_{proven_byte_limit};

  // The progress is told from the transfers' thread and the writer's: one at a time.
  std::mutex progress_mutex_;
  ChunkProgress progress_;
  // The bytes of chunks still on their way, by request, and their sum: the progress counts them
  // as they arrive, never going back.
  std::unordered_map<std::size_t, std::uint64_t> arriving_;
  std::uint64_t arriving_bytes_ = 0;
  std::uint64_t fetched_whole_ = 0;
  Clock::time_point reported_at_{};
  ChunkPatchSummary summary_;
};

Status Patch::open_game_folder() {
  std::error_code error;
  fs::create_directories(options_.game_folder, error);
  if (error) {
    return fail(
        worded_failure(failure_kind_of_system_error(error.value()), {.lead = options_.lead},
                       "mkdir " + path_text(options_.game_folder) + ": " + error.message()));
  }
  SystemResult<BeneathFolder> game = BeneathFolder::open(options_.game_folder);
  if (!game) return fail(system_failure(game.error(), "open", options_.game_folder));
  game_ = *std::move(game);
  return {};
}

// The chunks an earlier call fetched and kept, named by their digest, that still prove it; the
// rest go.
std::set<std::string> Patch::look_at_staging() const {
  std::unordered_map<std::string, std::uint32_t> sizes;
  for (const IndexFile& file : files_) {
    for (const ChunkReference& chunk : file.chunks) sizes.emplace(chunk.sha256, chunk.size);
  }
  std::set<std::string> staged;
  std::error_code error;
  fs::create_directories(options_.staging, error);
  for (fs::directory_iterator entry(options_.staging, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const auto size = sizes.find(name);
    if (size != sizes.end()) {
      if (Result<std::string> bytes = read_file(entry->path());
          bytes && bytes->size() == size->second && sha256_hex(*bytes) == name) {
        staged.insert(name);
        continue;
      }
    }
    std::error_code removed;
    fs::remove(entry->path(), removed);
  }
  return staged;
}

// The files about to be written stand beside their old versions until each is renamed.
Status Patch::check_space() const {
  std::vector<PlannedFile> planned;
  for (std::size_t index = 0; index < files_.size(); ++index) {
    if (plan_.files[index].in_place) continue;
    planned.push_back({.path = options_.game_folder / files_[index].path,
                       .size = files_[index].size - plan_.files[index].kept_bytes});
  }
  if (std::optional<std::string> shortfall =
          check_free_space(options_.game_folder, space_needed(planned))) {
    return fail(worded_failure(FailureKind::disk_full, {.lead = options_.lead}, *shortfall));
  }
  return {};
}

void Patch::count_arriving(std::size_t index, std::uint64_t received) {
  std::uint64_t& counted = arriving_[index];
  arriving_bytes_ = arriving_bytes_ - counted + received;
  counted = received;
  progress_.fetched = std::max(progress_.fetched, fetched_whole_ + arriving_bytes_);
}

// Called with progress_mutex_ held.
void Patch::report(bool force) {
  if (!options_.on_progress) return;
  const Clock::time_point now = Clock::now();
  if (!force && now - reported_at_ < std::chrono::milliseconds(100)) return;
  reported_at_ = now;
  options_.on_progress(progress_);
}

// A fetched object goes to the prover as it came, with the address that sent it; the transfers go
// on while it is proven and written. (An object longer than its stored size never gets here: the
// transfer asks the next address for it.)
std::optional<DownloadError> Patch::chunk_arrived(std::size_t index, Downloaded& downloaded) {
  const std::size_t fetch = plan_.to_fetch[index];
  const ChunkReference& chunk = plan_.fetches[fetch].chunk;
  {
    const std::lock_guard lock(progress_mutex_);
    ++summary_.chunks_fetched;
    summary_.bytes_fetched += chunk.stored_size;
    fetched_whole_ += chunk.stored_size;
    count_arriving(index, 0);
    arriving_.erase(index);
    report(false);
  }
  if (!arrived_queue_.push(
          {.fetch = fetch, .bytes = std::move(downloaded.body), .address = downloaded.url})) {
    return DownloadError{.failure = is_cancelled(options_.client_options.cancel)
                                        ? DownloadFailure::cancelled
                                        : DownloadFailure::write_file,
                         .message = "the writer stopped"};
  }
  return std::nullopt;
}

// An object that failed its proof is asked of the addresses after the one that sent it, on the
// prover's thread, with each object proven as it arrives: a damaged object is rare, and the other
// chunks wait for this one anyway, since the writer takes them in order.
std::optional<std::string> Patch::fetch_again(std::size_t fetch, const std::string& address) {
  const ChunkReference& chunk = plan_.fetches[fetch].chunk;
  const std::string name = host_layout::store_chunk(chunk.sha256);
  std::size_t next = 0;
  while (next < options_.addresses.size() && options_.addresses[next] + name != address) ++next;
  if (++next >= options_.addresses.size()) return std::nullopt;
  // The shared connections belong to the transfers' thread.
  http::ClientOptions client_options = options_.client_options;
  client_options.share = nullptr;
  Result<http::Client> client = http::Client::create(client_options);
  if (!client) return std::nullopt;
  DownloadRequest request{.url = options_.addresses[next] + name,
                          .expected_size = chunk.stored_size,
                          .in_memory = true,
                          .retry = options_.retry};
  for (++next; next < options_.addresses.size(); ++next) {
    request.mirrors.push_back(options_.addresses[next] + name);
  }
  request.decode = [chunk](std::string_view object) -> std::expected<std::string, std::string> {
    Result<std::string> bytes = read_chunk_object(object, chunk);
    if (!bytes) return std::unexpected(std::move(bytes.error().message));
    return *std::move(bytes);
  };
  std::expected<Downloaded, DownloadError> fetched = download_to_file(*client, request);
  if (!fetched) return std::nullopt;
  const std::lock_guard lock(progress_mutex_);
  summary_.bytes_fetched += chunk.stored_size;
  return std::move(fetched->decoded);
}

Error Patch::download_failure(const ManyDownloadsError& failure) const {
  const std::string& digest = plan_.fetches[plan_.to_fetch[failure.index]].chunk.sha256;
  switch (failure.error.failure) {
    case DownloadFailure::cancelled:
      return Error{options_.cancelled_text};
    case DownloadFailure::digest:
      return Error{damaged_chunk_text(digest), FailureKind::damaged};
    default:
      break;
  }
  return worded_failure(failure_kind(failure.error), {.lead = options_.lead},
                        "chunk " + digest + ": " +
                            download_error_text(failure.error, {.status = "server returned ",
                                                                .open_file = "write chunk: ",
                                                                .write_file = "write chunk: "}),
                        failure.error.status);
}

Result<ChunkPatchSummary> Patch::run() {
  TRY_STATUS(open_game_folder());
  std::optional<std::vector<FileOnDisk>> disk =
      options_.looked != nullptr ? std::optional(*options_.looked)
                                 : look_at_files(game_, files_, options_.client_options.cancel);
  if (!disk) return fail(options_.cancelled_text);
  plan_ = plan_patch(files_, *disk, look_at_staging());
  disk.reset();
  TRY_STATUS(check_space());
  summary_.chunks_reused = plan_.chunks_reused;
  progress_.files_total = files_.size();
  for (const std::size_t fetch : plan_.to_fetch) {
    progress_.to_fetch += plan_.fetches[fetch].chunk.stored_size;
  }

  const FileWriterOptions writer_options{.game = &game_,
                                         .game_folder = options_.game_folder,
                                         .staging = options_.staging,
                                         .lead = options_.lead,
                                         .cancel = options_.client_options.cancel,
                                         .flush = options_.flush,
                                         .on_started =
                                             [this](std::size_t file) {
                                               const std::lock_guard lock(progress_mutex_);
                                               progress_.current_file = files_[file].path;
                                               report(false);
                                             },
                                         .on_placed =
                                             [this](std::size_t) {
                                               const std::lock_guard lock(progress_mutex_);
                                               ++progress_.files_done;
                                               progress_.current_file.clear();
                                               report(false);
                                             },
                                         .on_durable =
                                             [this](std::size_t file, int descriptor) {
                                               if (options_.on_placed)
                                                 options_.on_placed(files_[file], descriptor);
                                             }};
  // Three steps on three threads: this one receives, the prover decompresses and proves, the
  // writer writes; the bounded queues between them keep the memory bounded whichever is slowest.
  FileWriter writer(files_, plan_, writer_options, proven_queue_);
  WriterEnd end = WriterEnd::written;
  std::thread writing([&] {
    end = writer.run();
    proven_queue_.refuse();
    arrived_queue_.refuse();
  });
  ChunkProver prover(plan_, arrived_queue_, proven_queue_,
                     [this](std::size_t fetch, const std::string& address) {
                       return fetch_again(fetch, address);
                     });
  std::thread proving([&] { prover.run(); });

  std::expected<void, ManyDownloadsError> fetched;
  if (!plan_.to_fetch.empty()) {
    fetched = download_many(
        options_.client_options, plan_.to_fetch.size(),
        [&](std::size_t index) -> std::expected<DownloadRequest, DownloadError> {
          const ChunkReference& chunk = plan_.fetches[plan_.to_fetch[index]].chunk;
          const std::string name = host_layout::store_chunk(chunk.sha256);
          DownloadRequest request{.url = options_.addresses.front() + name,
                                  .expected_size = chunk.stored_size,
                                  .in_memory = true,
                                  .retry = options_.retry};
          for (std::size_t mirror = 1; mirror < options_.addresses.size(); ++mirror) {
            request.mirrors.push_back(options_.addresses[mirror] + name);
          }
          request.on_progress = [this, index](std::uint64_t received, std::uint64_t) {
            const std::lock_guard lock(progress_mutex_);
            count_arriving(index, received);
            report(false);
          };
          if (options_.on_retry_wait) {
            request.on_retry_wait = [this](const RetryWait& wait) {
              ChunkProgress now;
              {
                const std::lock_guard lock(progress_mutex_);
                now = progress_;
              }
              options_.on_retry_wait(now, wait);
            };
          }
          return request;
        },
        [&](std::size_t index, Downloaded& downloaded) { return chunk_arrived(index, downloaded); },
        chunk_limits);
  }
  arrived_queue_.close();
  proving.join();
  writing.join();

  summary_.files_written = writer.files_written();
  summary_.files_in_place = writer.files_in_place();
  if (end == WriterEnd::failed) return fail(writer.error());
  // The prover hands on the chunks in the order they are fetched, so a chunk damaged at every
  // address is the first failure of the transfers, and the one the player hears of.
  if (const std::optional<std::size_t> damaged = prover.damaged()) {
    if (is_cancelled(options_.client_options.cancel)) return fail(options_.cancelled_text);
    writer.drop_current();
    return fail(damaged_chunk_text(plan_.fetches[*damaged].chunk.sha256));
  }
  if (!fetched) {
    if (is_cancelled(options_.client_options.cancel)) return fail(options_.cancelled_text);
    // A damaged chunk leaves nothing of the file it was for.
    if (fetched.error().error.failure == DownloadFailure::digest) writer.drop_current();
    return fail(download_failure(fetched.error()));
  }
  if (end == WriterEnd::cancelled) return fail(options_.cancelled_text);
  if (end == WriterEnd::starved) {
    return fail(Error{options_.lead + ". A piece of the game never arrived." +
                      std::string(details_marker) + "chunk bookkeeping"});
  }
  std::error_code error;
  fs::remove_all(options_.staging, error);
  const std::lock_guard lock(progress_mutex_);
  report(true);
  return summary_;
}

}  // namespace

Result<ChunkPatchSummary> patch_files(const std::vector<IndexFile>& files,
                                      const ChunkPatchOptions& options) {
  return Patch(files, options).run();
}

}  // namespace skarnwold::store
