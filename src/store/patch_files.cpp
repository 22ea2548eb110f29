#include "store/patch_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/beneath.h"
#include "base/disk_space.h"
#include "base/failure_text.h"
#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "outside/host_layout.h"
#include "store/chunks_on_disk.h"

namespace skarnwold::store {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Where a chunk's bytes lie on disk in the game folder: in the file named by files[file].path, at
// `offset`.
struct Place {
  std::size_t file = 0;
  std::uint64_t offset = 0;
};

// A chunk the call fetches (or found fetched by an earlier call).
struct Fetch {
  ChunkReference chunk;
  // The last file, in the call's order, that takes bytes from it: once that file is in place the
  // staged object goes.
  std::size_t last_use = 0;
  // How many places take it: a chunk taken more than once is kept in the staging folder for the
  // places after the first.
  std::size_t uses = 0;
  bool arrived = false;
  // Found in the staging folder, kept there by an earlier call.
  bool staged_before = false;
};

struct FilePlan {
  // The file already holds the new bytes.
  bool in_place = false;
  // The leading chunks that its temporary file holds already, their length and their digest so far.
  std::size_t kept_chunks = 0;
  std::uint64_t kept_bytes = 0;
  std::optional<Sha256> kept_hash;
  // For each chunk from kept_chunks on: where it is on disk, or the fetch it comes from.
  std::vector<std::optional<Place>> places;
  std::vector<std::size_t> fetches;  // parallel to places: the fetch index where places[j] is empty
};

std::string damaged_chunk_text(std::string_view digest) {
  return "The patch server sent a damaged chunk (" + std::string(digest) +
         "). The server may be damaged or tampered with.";
}

fs::path staged_object(const fs::path& staging, std::string_view digest) {
  return staging / std::string(digest);
}

// Chunks are small: a transfer spends most of its time waiting a round trip for its first byte, so
// many more travel at once than whole files do (HTTP/2 streams over a few connections), and the
// chunks held in memory, in flight or waiting for an earlier one, stay under 320 (80 MiB at the
// very most, about 13 MiB for chunks of the average size compressed by a third).
constexpr ParallelLimits chunk_limits{.connections = 8, .streams = 256, .most_started = 320};

class Patch {
 public:
  Patch(const std::vector<IndexFile>& files, const ChunkPatchOptions& options)
      : files_(files), options_(options) {}

  Result<ChunkPatchSummary> run();

 private:
  // What a failure on the player's side reads like: the lead, a sentence, the details.
  Error local_failure(std::string_view sentence, std::string_view details) const {
    return Error{options_.lead + ". " + std::string(sentence) + std::string(details_marker) +
                 std::string(details)};
  }
  Error system_failure(int error_number, std::string_view what, const fs::path& path) const {
    return Error{failure_text(
        failure_kind_of_system_error(error_number), {.lead = options_.lead},
        std::string(what) + " " + path_text(path) + ": " + system_error_text(error_number))};
  }

  Status open_game_folder();
  Status look_at_disk();
  void plan();
  void take_staged_chunks();
  Status check_space() const;
  Result<bool> advance();
  Result<std::string> bytes_of(std::size_t file, std::size_t chunk);
  Result<std::string> read_place(const Place& place, const ChunkReference& chunk);
  Result<std::string> read_staged(const ChunkReference& chunk);
  Status write_chunk(std::string_view bytes);
  Status finish_file();
  void placed(std::size_t file);
  void report(bool force);
  void count_arriving(std::size_t index, std::uint64_t received);
  std::optional<DownloadError> chunk_arrived(std::size_t index, std::string object,
                                             std::string bytes);
  Error download_failure(const ManyDownloadsError& failure) const;
  void drop_current_temporary();

  const std::vector<IndexFile>& files_;
  const ChunkPatchOptions& options_;
  BeneathFolder game_;
  std::vector<FilePlan> plans_;
  // Each chunk of the old versions of the files, by digest.
  std::unordered_map<std::string, std::vector<Place>> old_chunks_;
  // Each chunk of the new files, by digest: the first file and offset that will hold it.
  std::unordered_map<std::string, Place> new_chunks_;
  std::vector<Fetch> fetches_;
  std::unordered_map<std::string, std::size_t> fetch_of_;
  // The fetches still to make, in the order their first file needs them.
  std::vector<std::size_t> to_fetch_;
  // For each file: the fetches whose staged objects go once it is in place.
  std::vector<std::vector<std::size_t>> staged_until_;
  ChunkProgress progress_;
  // The bytes of chunks still on their way, by request, and their sum: the progress counts them
  // as they arrive, never going back.
  std::unordered_map<std::size_t, std::uint64_t> arriving_;
  std::uint64_t arriving_bytes_ = 0;
  std::uint64_t fetched_whole_ = 0;
  ChunkPatchSummary summary_;
  Clock::time_point reported_at_{};

  // The file being written and how far.
  std::size_t file_ = 0;
  std::size_t chunk_ = 0;
  FileDescriptor temporary_;
  Sha256 hash_;
  std::uint64_t written_ = 0;
  bool started_ = false;
  // The chunk checked last as it arrived, so that it is not read and decompressed twice.
  std::string fresh_digest_;
  std::string fresh_bytes_;
  // The file read last for chunks on disk.
  std::optional<std::size_t> source_file_;
  FileDescriptor source_;
  // A failure met while a download was being finished, worded for the player.
  std::optional<Error> stopped_;
};

Status Patch::open_game_folder() {
  std::error_code error;
  fs::create_directories(options_.game_folder, error);
  if (error) {
    return fail(failure_text(failure_kind_of_system_error(error.value()), {.lead = options_.lead},
                             "mkdir " + path_text(options_.game_folder) + ": " + error.message()));
  }
  SystemResult<BeneathFolder> game = BeneathFolder::open(options_.game_folder);
  if (!game) return fail(system_failure(game.error(), "open", options_.game_folder));
  game_ = *std::move(game);
  return {};
}

// What the disk holds already: each file's old chunks, whether it is in place, and the part of its
// temporary file that an earlier call wrote.
Status Patch::look_at_disk() {
  std::optional<std::vector<FileOnDisk>> found =
      look_at_files(game_, files_, options_.client_options.cancel);
  if (!found) return fail(options_.cancelled_text);
  plans_.resize(files_.size());
  for (std::size_t index = 0; index < files_.size(); ++index) {
    FileOnDisk& file = (*found)[index];
    plans_[index].in_place = file.in_place;
    plans_[index].kept_chunks = file.kept_chunks;
    plans_[index].kept_bytes = file.kept_bytes;
    plans_[index].kept_hash = std::move(file.kept_hash);
    for (auto& [digest, offset] : file.old_chunks) {
      old_chunks_[std::move(digest)].push_back({index, offset});
    }
  }
  return {};
}

// Decides where each chunk comes from: the file's own old version first, then a file already in
// place by the time it is written, then the old version of a file written after it (still there),
// and otherwise a fetch, one per distinct chunk.
void Patch::plan() {
  for (std::size_t index = 0; index < files_.size(); ++index) {
    if (!plans_[index].in_place) continue;
    std::uint64_t offset = 0;
    for (const ChunkReference& chunk : files_[index].chunks) {
      new_chunks_.try_emplace(chunk.sha256, Place{index, offset});
      offset += chunk.size;
    }
  }
  staged_until_.resize(files_.size());
  for (std::size_t index = 0; index < files_.size(); ++index) {
    FilePlan& plan = plans_[index];
    if (plan.in_place) continue;
    const IndexFile& file = files_[index];
    const auto on_disk = [&](const std::string& digest) -> std::optional<Place> {
      std::optional<Place> later;
      if (const auto old = old_chunks_.find(digest); old != old_chunks_.end()) {
        for (const Place& place : old->second) {
          if (place.file == index) return place;
          if (place.file > index || plans_[place.file].in_place) later = later.value_or(place);
        }
      }
      if (const auto placed = new_chunks_.find(digest);
          placed != new_chunks_.end() &&
          (placed->second.file < index || plans_[placed->second.file].in_place)) {
        return placed->second;
      }
      return later;
    };
    std::uint64_t offset = plan.kept_bytes;
    for (std::size_t chunk = plan.kept_chunks; chunk < file.chunks.size(); ++chunk) {
      const ChunkReference& reference = file.chunks[chunk];
      std::optional<Place> place = on_disk(reference.sha256);
      std::size_t fetch = 0;
      if (!place) {
        const auto [found, added] = fetch_of_.try_emplace(reference.sha256, fetches_.size());
        if (added) fetches_.push_back({.chunk = reference});
        fetch = found->second;
        fetches_[fetch].last_use = index;
        ++fetches_[fetch].uses;
      } else {
        ++summary_.chunks_reused;
      }
      plan.places.push_back(place);
      plan.fetches.push_back(fetch);
      offset += reference.size;
    }
    summary_.chunks_reused += plan.kept_chunks;
    offset = 0;
    for (const ChunkReference& chunk : file.chunks) {
      new_chunks_.try_emplace(chunk.sha256, Place{index, offset});
      offset += chunk.size;
    }
  }
  for (std::size_t fetch = 0; fetch < fetches_.size(); ++fetch) {
    staged_until_[fetches_[fetch].last_use].push_back(fetch);
  }
}

// Chunks an earlier call fetched are used when they still prove their digest; the rest go.
void Patch::take_staged_chunks() {
  std::error_code error;
  fs::create_directories(options_.staging, error);
  std::unordered_map<std::string, bool> staged;
  for (fs::directory_iterator entry(options_.staging, error), end; !error && entry != end;
       entry.increment(error)) {
    staged.emplace(entry->path().filename().string(), true);
  }
  for (std::size_t fetch = 0; fetch < fetches_.size(); ++fetch) {
    const ChunkReference& chunk = fetches_[fetch].chunk;
    if (!staged.contains(chunk.sha256)) {
      to_fetch_.push_back(fetch);
      continue;
    }
    const fs::path object_file = staged_object(options_.staging, chunk.sha256);
    if (Result<std::string> object = read_file(object_file);
        object && read_chunk_object(*object, chunk)) {
      fetches_[fetch].arrived = true;
      fetches_[fetch].staged_before = true;
      ++summary_.chunks_reused;
      continue;
    }
    fs::remove(object_file, error);
    to_fetch_.push_back(fetch);
  }
  for (const std::size_t fetch : to_fetch_) progress_.to_fetch += fetches_[fetch].chunk.stored_size;
}

// The files about to be written stand beside their old versions until each is renamed.
Status Patch::check_space() const {
  std::vector<PlannedFile> planned;
  for (std::size_t index = 0; index < files_.size(); ++index) {
    if (plans_[index].in_place) continue;
    planned.push_back({.path = options_.game_folder / files_[index].path,
                       .size = files_[index].size - plans_[index].kept_bytes});
  }
  if (std::optional<std::string> shortfall =
          check_free_space(options_.game_folder, space_needed(planned))) {
    return fail(failure_text(FailureKind::disk_full, {.lead = options_.lead}, *shortfall));
  }
  return {};
}

Result<std::string> Patch::read_place(const Place& place, const ChunkReference& chunk) {
  const std::string& path = files_[place.file].path;
  if (source_file_ != place.file) {
    source_file_.reset();
    SystemResult<FileDescriptor> opened = game_.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened) return fail(system_failure(opened.error(), "open", options_.game_folder / path));
    source_ = *std::move(opened);
    source_file_ = place.file;
  }
  std::string bytes(chunk.size, '\0');
  if (SystemResult<void> read =
          read_exactly_at(source_.get(), std::span<char>(bytes), place.offset);
      !read || sha256_hex(bytes) != chunk.sha256) {
    return fail(local_failure("A game file changed on disk while it was read. Press Retry.",
                              path + " (" + chunk.sha256 + ")"));
  }
  return bytes;
}

Result<std::string> Patch::read_staged(const ChunkReference& chunk) {
  if (fresh_digest_ == chunk.sha256) return fresh_bytes_;
  const fs::path staged = staged_object(options_.staging, chunk.sha256);
  Result<std::string> object = read_file(staged);
  if (!object) {
    return fail(local_failure("A downloaded piece of the game went missing. Press Retry.",
                              "read " + path_text(staged) + ": " + object.error().message));
  }
  Result<std::string> bytes = read_chunk_object(*object, chunk);
  if (!bytes) {
    std::error_code error;
    fs::remove(staged, error);
    return fail(local_failure("A downloaded piece of the game was damaged on disk. Press Retry.",
                              path_text(staged)));
  }
  return bytes;
}

Result<std::string> Patch::bytes_of(std::size_t file, std::size_t chunk) {
  const FilePlan& plan = plans_[file];
  const std::size_t at = chunk - plan.kept_chunks;
  const ChunkReference& reference = files_[file].chunks[chunk];
  if (plan.places[at]) return read_place(*plan.places[at], reference);
  return read_staged(reference);
}

Status Patch::write_chunk(std::string_view bytes) {
  const IndexFile& file = files_[file_];
  const fs::path temporary = temporary_file_path(file.path);
  if (!temporary_.is_open()) {
    const fs::path parent = fs::path(file.path).parent_path();
    if (!parent.empty()) {
      if (SystemResult<void> made = game_.make_folders(parent); !made) {
        return fail(system_failure(made.error(), "mkdir", options_.game_folder / parent));
      }
    }
    SystemResult<FileDescriptor> opened =
        game_.open(temporary, O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
    if (!opened && opened.error() == ELOOP) {
      // A link at the temporary name is removed, never written through.
      (void)game_.unlink(temporary);
      opened = game_.open(temporary, O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
    }
    if (!opened) {
      return fail(system_failure(opened.error(), "write tmp", options_.game_folder / temporary));
    }
    temporary_ = *std::move(opened);
    if (::ftruncate(temporary_.get(), static_cast<off_t>(written_)) != 0) {
      return fail(system_failure(errno, "write tmp", options_.game_folder / temporary));
    }
  }
  if (bytes.empty()) return {};
  if (SystemResult<void> wrote = temporary_.write_all_at(bytes, written_); !wrote) {
    return fail(system_failure(wrote.error(), "write tmp", options_.game_folder / temporary));
  }
  hash_.update(bytes);
  written_ += bytes.size();
  return {};
}

Status Patch::finish_file() {
  const IndexFile& file = files_[file_];
  TRY_STATUS(write_chunk({}));  // an empty file has no chunk that would have made it
  const fs::path temporary = temporary_file_path(file.path);
  const std::string digest = hash_.finish_hex();
  if (written_ != file.size || digest != file.sha256) {
    drop_current_temporary();
    return fail(local_failure(
        "The patch server's index does not describe its own files.",
        file.path + ": sha256 mismatch (expected " + file.sha256 + ", got " + digest + ")"));
  }
  if (SystemResult<void> closed = temporary_.close(); !closed) {
    return fail(system_failure(closed.error(), "write tmp", options_.game_folder / temporary));
  }
  if (SystemResult<void> renamed = game_.rename(temporary, file.path); !renamed) {
    return fail(system_failure(renamed.error(), "rename", options_.game_folder / temporary));
  }
  if (source_file_ == file_) source_file_.reset();
  ++summary_.files_written;
  placed(file_);
  return {};
}

void Patch::placed(std::size_t file) {
  if (options_.on_placed) {
    SystemResult<FileDescriptor> opened =
        game_.open(files_[file].path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    options_.on_placed(files_[file], opened ? opened->get() : -1);
  }
  std::error_code error;
  for (const std::size_t fetch : staged_until_[file]) {
    if (fetches_[fetch].uses > 1 || fetches_[fetch].staged_before) {
      fs::remove(staged_object(options_.staging, fetches_[fetch].chunk.sha256), error);
    }
  }
  ++progress_.files_done;
  progress_.current_file.clear();
  report(false);
}

// Writes what it can, file by file in order, until a chunk that has not arrived yet: true once
// every file is in place.
Result<bool> Patch::advance() {
  while (file_ < files_.size()) {
    const FilePlan& plan = plans_[file_];
    if (plan.in_place) {
      ++summary_.files_in_place;
      placed(file_);
      ++file_;
      continue;
    }
    if (!started_) {
      started_ = true;
      chunk_ = plan.kept_chunks;
      written_ = plan.kept_bytes;
      hash_ = Sha256();
      if (plans_[file_].kept_hash) hash_ = std::move(*plans_[file_].kept_hash);
      progress_.current_file = files_[file_].path;
      report(false);
    }
    for (; chunk_ < files_[file_].chunks.size(); ++chunk_) {
      const std::size_t at = chunk_ - plan.kept_chunks;
      if (!plan.places[at] && !fetches_[plan.fetches[at]].arrived) return false;
      const std::string bytes = TRY(bytes_of(file_, chunk_));
      TRY_STATUS(write_chunk(bytes));
    }
    TRY_STATUS(finish_file());
    started_ = false;
    ++file_;
  }
  return true;
}

void Patch::count_arriving(std::size_t index, std::uint64_t received) {
  std::uint64_t& counted = arriving_[index];
  arriving_bytes_ = arriving_bytes_ - counted + received;
  counted = received;
  progress_.fetched = std::max(progress_.fetched, fetched_whole_ + arriving_bytes_);
}

void Patch::report(bool force) {
  if (!options_.on_progress) return;
  const Clock::time_point now = Clock::now();
  if (!force && now - reported_at_ < std::chrono::milliseconds(100)) return;
  reported_at_ = now;
  options_.on_progress(progress_);
}

// A fetched chunk is checked before anything uses it, then the files it completes are written:
// they need it at once, since chunks are fetched in the order the files take them. One that is
// taken again later waits in the staging folder.
// `bytes` are the chunk's, unpacked from `object` and proven as it arrived.
std::optional<DownloadError> Patch::chunk_arrived(std::size_t index, std::string object,
                                                  std::string bytes) {
  Fetch& fetch = fetches_[to_fetch_[index]];
  if (fetch.uses > 1) {
    const fs::path staged = staged_object(options_.staging, fetch.chunk.sha256);
    if (Status kept = write_file_atomically(staged, object); !kept) {
      stopped_ = local_failure("A downloaded piece of the game could not be kept on disk.",
                               "write " + path_text(staged) + ": " + kept.error().message);
      return DownloadError{.failure = DownloadFailure::write_file, .message = stopped_->message};
    }
  }
  fetch.arrived = true;
  fresh_digest_ = fetch.chunk.sha256;
  fresh_bytes_ = std::move(bytes);
  ++summary_.chunks_fetched;
  summary_.bytes_fetched += fetch.chunk.stored_size;
  fetched_whole_ += fetch.chunk.stored_size;
  count_arriving(index, 0);
  arriving_.erase(index);
  report(false);
  Result<bool> wrote = advance();
  fresh_digest_.clear();
  fresh_bytes_.clear();
  if (!wrote) {
    stopped_ = wrote.error();
    return DownloadError{.failure = DownloadFailure::write_file, .message = stopped_->message};
  }
  return std::nullopt;
}

Error Patch::download_failure(const ManyDownloadsError& failure) const {
  if (stopped_) return *stopped_;
  const std::string& digest = fetches_[to_fetch_[failure.index]].chunk.sha256;
  switch (failure.error.failure) {
    case DownloadFailure::cancelled:
      return Error{options_.cancelled_text};
    case DownloadFailure::digest:
      return Error{damaged_chunk_text(digest)};
    default:
      break;
  }
  return Error{failure_text(failure_kind(failure.error), {.lead = options_.lead},
                            "chunk " + digest + ": " +
                                download_error_text(failure.error, {.status = "server returned ",
                                                                    .open_file = "write chunk: ",
                                                                    .write_file = "write chunk: "}),
                            failure.error.status)};
}

void Patch::drop_current_temporary() {
  if (!started_ || file_ >= files_.size()) return;
  temporary_ = FileDescriptor();
  (void)game_.unlink(temporary_file_path(files_[file_].path));
}

Result<ChunkPatchSummary> Patch::run() {
  TRY_STATUS(open_game_folder());
  TRY_STATUS(look_at_disk());
  plan();
  take_staged_chunks();
  TRY_STATUS(check_space());
  progress_.files_total = files_.size();

  if (!TRY(advance())) {
    std::expected<void, ManyDownloadsError> fetched = download_many(
        options_.client_options, to_fetch_.size(),
        [&](std::size_t index) -> std::expected<DownloadRequest, DownloadError> {
          const ChunkReference& chunk = fetches_[to_fetch_[index]].chunk;
          const std::string name = host_layout::store_chunk(chunk.sha256);
          DownloadRequest request{.url = options_.addresses.front() + name,
                                  .expected_size = chunk.stored_size,
                                  .in_memory = true,
                                  .retry = options_.retry};
          // Proven as it arrives, so that a damaged chunk is asked of the next address.
          request.decode =
              [chunk](std::string_view object) -> std::expected<std::string, std::string> {
            Result<std::string> bytes = read_chunk_object(object, chunk);
            if (!bytes) return std::unexpected(std::move(bytes.error().message));
            return *std::move(bytes);
          };
          for (std::size_t mirror = 1; mirror < options_.addresses.size(); ++mirror) {
            request.mirrors.push_back(options_.addresses[mirror] + name);
          }
          request.on_progress = [this, index](std::uint64_t received, std::uint64_t) {
            count_arriving(index, received);
            report(false);
          };
          if (options_.on_retry_wait) {
            request.on_retry_wait = [this](const RetryWait& wait) {
              options_.on_retry_wait(progress_, wait);
            };
          }
          return request;
        },
        [&](std::size_t index, Downloaded& downloaded) {
          return chunk_arrived(index, std::move(downloaded.body), std::move(downloaded.decoded));
        },
        chunk_limits);
    if (!fetched) {
      if (is_cancelled(options_.client_options.cancel) && !stopped_) {
        return fail(options_.cancelled_text);
      }
      return fail(download_failure(fetched.error()));
    }
    if (!TRY(advance())) {
      return fail(local_failure("A piece of the game never arrived.", "chunk bookkeeping"));
    }
  }
  std::error_code error;
  fs::remove_all(options_.staging, error);
  report(true);
  return summary_;
}

}  // namespace

Result<ChunkPatchSummary> patch_files(const std::vector<IndexFile>& files,
                                      const ChunkPatchOptions& options) {
  return Patch(files, options).run();
}

}  // namespace skarnwold::store
