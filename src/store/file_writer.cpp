#include "store/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/writeback.h"
#include "net/download.h"
#include "net/failure_text.h"

namespace skarnwold::store {
namespace fs = std::filesystem;

namespace {
// The disk is asked to start writing a file's new bytes once this many have gathered.
constexpr std::uint64_t writeback_batch = 1024 * 1024;
// Files written whole wait for a shared flush until there are this many, or this many bytes, or
// the writer would wait for the network anyway; so many flushes run at once. A large file (its
// writing to the disk started as it was written) is flushed at once, with the small ones before.
constexpr std::size_t finishing_files = 32;
constexpr std::uint64_t finishing_bytes = 8ull * 1024 * 1024;
constexpr std::size_t flushing_threads = 8;
}  // namespace

bool ChunkQueue::push(ArrivedChunk chunk) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return refused_ || chunks_.empty() || bytes_ < byte_limit_; });
  if (refused_ || closed_) return false;
  bytes_ += chunk.bytes.size();
  chunks_.push_back(std::move(chunk));
  changed_.notify_all();
  return true;
}

std::optional<ArrivedChunk> ChunkQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return refused_ || closed_ || !chunks_.empty(); });
  if (refused_ || chunks_.empty()) return std::nullopt;
  ArrivedChunk chunk = std::move(chunks_.front());
  chunks_.pop_front();
  bytes_ -= chunk.bytes.size();
  changed_.notify_all();
  return chunk;
}

bool ChunkQueue::is_empty() {
  const std::lock_guard lock(mutex_);
  return chunks_.empty();
}

void ChunkQueue::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void ChunkQueue::refuse() {
  const std::lock_guard lock(mutex_);
  refused_ = true;
  chunks_.clear();
  bytes_ = 0;
  changed_.notify_all();
}

fs::path kept_part_record_path(const fs::path& temporary) {
  return temporary.parent_path() /
         temporary_name_for(temporary.filename().string(), ".", ".sha256");
}

FileWriter::FileWriter(const std::vector<IndexFile>& files, const PatchPlan& plan,
                       const FileWriterOptions& options, ChunkQueue& queue)
    : files_(files), plan_(plan), options_(options), queue_(queue) {}

WriterEnd FileWriter::fail_local(std::string_view sentence, std::string_view details) {
  error_ = Error{options_.lead + ". " + std::string(sentence) + std::string(details_marker) +
                 std::string(details)};
  return WriterEnd::failed;
}

WriterEnd FileWriter::fail_system(int error_number, std::string_view what, const fs::path& path) {
  error_ = worded_failure(failure_kind_of_system_error(error_number), {.lead = options_.lead},
                          std::string(what) + " " + path_text(options_.game_folder / path) + ": " +
                              system_error_text(error_number));
  return WriterEnd::failed;
}

// A folder of the file's path may be a link that leads out of the game's own folders, as a mod
// pack's links into its own folder do: the file is refused rather than written into the pack (where
// switching the pack off would take it away), and the player hears which link is in the way.
WriterEnd FileWriter::fail_linked(std::size_t file, int error_number, std::string_view what,
                                  const fs::path& path) {
  if (error_number == EXDEV || error_number == ELOOP || error_number == ENOTDIR) {
    fs::path prefix;
    for (const fs::path& component : fs::path(files_[file].path).parent_path()) {
      prefix /= component;
      SystemResult<struct stat> status = options_.game->status(prefix);
      if (!status) break;
      if (S_ISLNK(status->st_mode)) {
        return fail_local(
            "The update adds \"" + files_[file].path + "\", but \"" + prefix.string() +
                "\" in the game folder is a link to another folder, as a mod pack makes. Switch "
                "off the mod pack that links it, then press Retry.",
            std::string(what) + " " + path_text(options_.game_folder / path) + ": " +
                system_error_text(error_number));
      }
    }
  }
  return fail_system(error_number, what, path);
}

WriterEnd FileWriter::run() {
  received_.assign(plan_.fetches.size(), false);
  staged_until_.assign(files_.size(), {});
  for (std::size_t fetch = 0; fetch < plan_.fetches.size(); ++fetch) {
    staged_until_[plan_.fetches[fetch].last_use].push_back(fetch);
  }
  for (std::size_t file = 0; file < files_.size(); ++file) {
    if (plan_.files[file].in_place) {
      ++files_in_place_;
      if (!finishing_.empty()) {
        // Reported after the files before it, once they take their names.
        finishing_.push_back({.file = file});
        continue;
      }
      not_yet_durable_.push_back(file);
      if (options_.on_placed) options_.on_placed(file);
      continue;
    }
    if (is_cancelled(options_.cancel)) {
      (void)finish_written();
      (void)make_durable();
      return WriterEnd::cancelled;
    }
    if (std::optional<WriterEnd> end = write_file(file)) {
      // The files written whole take their names, what is under its name stays, and is vouched
      // for once durable; the first failure stands.
      const Error failure = error_;
      (void)finish_written();
      (void)make_durable();
      error_ = failure;
      return *end;
    }
  }
  if (std::optional<WriterEnd> end = finish_written()) return *end;
  if (std::optional<WriterEnd> end = make_durable()) return *end;
  return WriterEnd::written;
}

// One file, step by step from open to rename.
std::optional<WriterEnd> FileWriter::write_file(std::size_t file) {
  current_ = file;
  state_ = State::open;
  temporary_ = FileDescriptor();
  chunk_ = 0;
  written_ = 0;
  written_back_ = 0;
  if (options_.on_started) options_.on_started(file);
  for (;;) {
    switch (state_) {
      case State::open:
        // A kept part is proven now; a new temporary file is made only once its first bytes are
        // at hand, so that a refusal before then leaves nothing on disk.
        if (plan_.files[file].kept_chunks > 0) {
          if (std::optional<WriterEnd> end = open(file)) return end;
        }
        state_ = State::write;
        break;
      case State::write:
        if (std::optional<WriterEnd> end = write(file)) return end;
        state_ = State::verify;
        break;
      case State::verify:
        if (std::optional<WriterEnd> end = verify(file)) return end;
        state_ = State::flush;
        break;
      case State::flush:
        if (options_.flush) {
          // The file waits, whole, for a flush it shares with the files after it.
          if (written_ > written_back_) {
            start_writeback(temporary_.get(), written_back_, written_ - written_back_);
          }
          finishing_bytes_ += written_;
          finishing_.push_back({.file = file, .descriptor = std::move(temporary_)});
          current_.reset();
          if (finishing_.size() >= finishing_files || finishing_bytes_ >= finishing_bytes) {
            return finish_written();
          }
          return std::nullopt;
        }
        if (std::optional<WriterEnd> end = flush(file)) return end;
        state_ = State::rename;
        break;
      case State::rename:
        if (std::optional<WriterEnd> end = rename(file)) return end;
        current_.reset();
        return std::nullopt;
    }
  }
}

std::optional<WriterEnd> FileWriter::open(std::size_t file) {
  const IndexFile& index_file = files_[file];
  const FilePlan& planned = plan_.files[file];
  const fs::path temporary = temporary_file_path(index_file.path);
  const fs::path record = kept_part_record_path(temporary);
  const fs::path parent = fs::path(index_file.path).parent_path();
  if (!parent.empty()) {
    if (SystemResult<void> made = options_.game->make_folders(parent); !made) {
      return fail_linked(file, made.error(), "mkdir", parent);
    }
  }
  if (planned.kept_chunks > 0) {
    // Every kept byte is read and proven again before the file is continued from it: what the
    // look found may have changed since.
    SystemResult<FileDescriptor> kept =
        options_.game->open(temporary, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    std::string bytes;
    bool proven = kept.has_value();
    for (std::size_t chunk = 0; proven && chunk < planned.kept_chunks; ++chunk) {
      const ChunkReference& reference = index_file.chunks[chunk];
      bytes.resize(reference.size);
      proven = kept->read_exactly_at(std::span<char>(bytes), written_).has_value() &&
               sha256_hex(bytes) == reference.sha256;
      if (proven) written_ += reference.size;
    }
    if (!proven) {
      return fail_local("A game file changed on disk while it was written. Press Retry.",
                        path_text(options_.game_folder / temporary));
    }
    temporary_ = *std::move(kept);
    chunk_ = planned.kept_chunks;
    if (::ftruncate(temporary_.get(), static_cast<off_t>(written_)) != 0) {
      return fail_system(errno, "write tmp", temporary);
    }
    return std::nullopt;
  }
  // The record first: a temporary file never holds bytes of this file without it.
  const auto make = [&](const fs::path& name) {
    // Readable too: a later file may take chunks from this one while it waits for its flush.
    SystemResult<FileDescriptor> made =
        options_.game->open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (!made && made.error() == ELOOP) {
      // A link at the name is removed, never written through.
      (void)options_.game->unlink(name);
      made = options_.game->open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    }
    return made;
  };
  SystemResult<FileDescriptor> record_file = make(record);
  if (!record_file) return fail_linked(file, record_file.error(), "write tmp", record);
  if (SystemResult<void> wrote = record_file->write_all(index_file.sha256); !wrote) {
    return fail_system(wrote.error(), "write tmp", record);
  }
  SystemResult<FileDescriptor> opened = make(temporary);
  if (!opened) return fail_system(opened.error(), "write tmp", temporary);
  temporary_ = *std::move(opened);
  return std::nullopt;
}

std::optional<WriterEnd> FileWriter::write(std::size_t file) {
  const IndexFile& index_file = files_[file];
  std::string bytes;
  for (; chunk_ < index_file.chunks.size(); ++chunk_) {
    if (is_cancelled(options_.cancel)) return WriterEnd::cancelled;
    if (std::optional<WriterEnd> end = bytes_of(file, chunk_, bytes)) return end;
    if (!temporary_.is_open()) {
      if (std::optional<WriterEnd> end = open(file)) return end;
    }
    if (SystemResult<void> wrote = temporary_.write_all_at(bytes, written_); !wrote) {
      return fail_system(wrote.error(), "write tmp", temporary_file_path(index_file.path));
    }
    written_ += bytes.size();
    // The disk takes the bytes while the next chunks are written, so the flush finds them there;
    // asked a few megabytes at a time, since every request costs a call and a kick of the disk.
    if (options_.flush && written_ - written_back_ >= writeback_batch) {
      start_writeback(temporary_.get(), written_back_, written_ - written_back_);
      written_back_ = written_;
    }
  }
  return std::nullopt;
}

std::optional<WriterEnd> FileWriter::verify(std::size_t file) {
  const IndexFile& index_file = files_[file];
  // An empty file has no chunk that would have made it.
  if (!temporary_.is_open()) {
    if (std::optional<WriterEnd> end = open(file)) return end;
  }
  // The index is read only when its chunks add up to each file's size; this holds that against
  // the writer's own bookkeeping.
  if (written_ != index_file.size) {
    drop_current();
    return fail_local("The patch server's index does not describe its own files.",
                      index_file.path + ": " + std::to_string(written_) + " bytes written, not " +
                          std::to_string(index_file.size));
  }
  return std::nullopt;
}

std::optional<WriterEnd> FileWriter::flush(std::size_t file) {
  const fs::path temporary = temporary_file_path(files_[file].path);
  if (options_.flush && ::fdatasync(temporary_.get()) != 0) {
    return fail_system(errno, "sync", temporary);
  }
  if (SystemResult<void> closed = temporary_.close(); !closed) {
    return fail_system(closed.error(), "write tmp", temporary);
  }
  return std::nullopt;
}

std::optional<WriterEnd> FileWriter::rename(std::size_t file) {
  const IndexFile& index_file = files_[file];
  const fs::path temporary = temporary_file_path(index_file.path);
  if (SystemResult<void> renamed = options_.game->rename(temporary, index_file.path); !renamed) {
    return fail_system(renamed.error(), "rename", temporary);
  }
  (void)options_.game->unlink(kept_part_record_path(temporary));
  if (source_file_ == file) source_file_.reset();
  ++files_written_;
  not_yet_durable_.push_back(file);
  if (options_.on_placed) options_.on_placed(file);
  std::error_code error;
  for (const std::size_t fetch : staged_until_[file]) {
    if (plan_.fetches[fetch].uses > 1 || plan_.fetches[fetch].kept) {
      fs::remove(options_.staging / plan_.fetches[fetch].chunk.sha256, error);
    }
  }
  return std::nullopt;
}

std::optional<WriterEnd> FileWriter::bytes_of(std::size_t file, std::size_t chunk,
                                              std::string& bytes) {
  const ChunkOrigin& origin = plan_.files[file].chunks[chunk];
  const ChunkReference& reference = files_[file].chunks[chunk];
  switch (origin.source) {
    case ChunkSource::old_version:
    case ChunkSource::other_file:
      return read_place(origin.file, origin.offset, reference, bytes);
    case ChunkSource::kept_chunk:
      return read_staged(reference, bytes);
    case ChunkSource::network:
      return receive(origin.fetch, bytes);
    case ChunkSource::kept_part:
      break;
  }
  // Kept chunks lead the file and are read when it is opened.
  return fail_local("A piece of the game never arrived.", "chunk bookkeeping");
}

std::optional<WriterEnd> FileWriter::read_place(std::size_t file, std::uint64_t offset,
                                                const ChunkReference& chunk, std::string& bytes) {
  const std::string& path = files_[file].path;
  // A file written earlier in this call that waits for its flush is read from its temporary part.
  for (const Finished& finished : finishing_) {
    if (finished.file != file) continue;
    bytes.resize(chunk.size);
    if (SystemResult<void> read =
            finished.descriptor.read_exactly_at(std::span<char>(bytes), offset);
        !read || sha256_hex(bytes) != chunk.sha256) {
      return fail_local("A game file changed on disk while it was read. Press Retry.",
                        path + " (" + chunk.sha256 + ")");
    }
    return std::nullopt;
  }
  if (source_file_ != file) {
    source_file_.reset();
    SystemResult<FileDescriptor> opened =
        options_.game->open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened) return fail_system(opened.error(), "open", path);
    source_ = *std::move(opened);
    source_file_ = file;
  }
  bytes.resize(chunk.size);
  if (SystemResult<void> read = source_.read_exactly_at(std::span<char>(bytes), offset);
      !read || sha256_hex(bytes) != chunk.sha256) {
    return fail_local("A game file changed on disk while it was read. Press Retry.",
                      path + " (" + chunk.sha256 + ")");
  }
  return std::nullopt;
}

// A staged chunk holds its bytes as they are, named by their digest.
std::optional<WriterEnd> FileWriter::read_staged(const ChunkReference& chunk, std::string& bytes) {
  const fs::path staged = options_.staging / chunk.sha256;
  Result<std::string> read = read_file(staged);
  if (!read) {
    return fail_local("A downloaded piece of the game went missing. Press Retry.",
                      "read " + path_text(staged) + ": " + read.error().message);
  }
  if (read->size() != chunk.size || sha256_hex(*read) != chunk.sha256) {
    std::error_code error;
    fs::remove(staged, error);
    return fail_local("A downloaded piece of the game was damaged on disk. Press Retry.",
                      path_text(staged));
  }
  bytes = *std::move(read);
  return std::nullopt;
}

std::optional<WriterEnd> FileWriter::receive(std::size_t fetch, std::string& bytes) {
  const PlannedFetch& planned = plan_.fetches[fetch];
  if (received_[fetch]) return read_staged(planned.chunk, bytes);
  // The writer is about to wait for the transfers: a good time to make the files so far durable.
  if (queue_.is_empty()) {
    if (std::optional<WriterEnd> end = finish_written()) return end;
    if (!not_yet_durable_.empty()) {
      if (std::optional<WriterEnd> end = make_durable()) return end;
    }
  }
  std::optional<ArrivedChunk> arrived = queue_.pop();
  if (!arrived) return is_cancelled(options_.cancel) ? WriterEnd::cancelled : WriterEnd::starved;
  if (arrived->fetch != fetch) {
    return fail_local("A piece of the game never arrived.", "chunk bookkeeping");
  }
  received_[fetch] = true;
  if (planned.uses > 1) {
    const fs::path staged = options_.staging / planned.chunk.sha256;
    if (Status kept = write_file_atomically(staged, arrived->bytes); !kept) {
      return fail_local("A downloaded piece of the game could not be kept on disk.",
                        "write " + path_text(staged) + ": " + kept.error().message);
    }
  }
  bytes = std::move(arrived->bytes);
  return std::nullopt;
}

std::optional<WriterEnd> FileWriter::finish_written() {
  if (finishing_.empty()) return std::nullopt;
  std::vector<Finished> batch = std::move(finishing_);
  finishing_.clear();
  finishing_bytes_ = 0;
  std::vector<int> errors(batch.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto flush_some = [&] {
    for (std::size_t index; (index = next++) < batch.size();) {
      if (batch[index].descriptor.is_open() && ::fdatasync(batch[index].descriptor.get()) != 0) {
        errors[index] = errno;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t thread = 1; thread < std::min(batch.size(), flushing_threads); ++thread) {
    helpers.emplace_back(flush_some);
  }
  flush_some();
  for (std::thread& helper : helpers) helper.join();
  for (std::size_t index = 0; index < batch.size(); ++index) {
    const std::size_t file = batch[index].file;
    if (plan_.files[file].in_place) {
      not_yet_durable_.push_back(file);
      if (options_.on_placed) options_.on_placed(file);
      continue;
    }
    const fs::path temporary = temporary_file_path(files_[file].path);
    if (errors[index] != 0) return fail_system(errors[index], "sync", temporary);
    if (SystemResult<void> closed = batch[index].descriptor.close(); !closed) {
      return fail_system(closed.error(), "write tmp", temporary);
    }
    if (std::optional<WriterEnd> end = rename(file)) return end;
  }
  return std::nullopt;
}

std::optional<WriterEnd> FileWriter::make_durable() {
  if (not_yet_durable_.empty()) return std::nullopt;
  if (options_.flush) {
    std::set<fs::path> folders;
    for (const std::size_t file : not_yet_durable_) {
      if (plan_.files[file].in_place) continue;
      const fs::path parent = fs::path(files_[file].path).parent_path();
      folders.insert(parent.empty() ? fs::path(".") : parent);
    }
    for (const fs::path& folder : folders) {
      SystemResult<FileDescriptor> opened =
          options_.game->open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!opened) return fail_system(opened.error(), "sync", folder);
      if (SystemResult<void> synced = opened->sync(); !synced) {
        return fail_system(synced.error(), "sync", folder);
      }
    }
  }
  for (const std::size_t file : not_yet_durable_) {
    if (!options_.on_durable) continue;
    SystemResult<FileDescriptor> opened =
        options_.game->open(files_[file].path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    options_.on_durable(file, opened ? opened->get() : -1);
  }
  not_yet_durable_.clear();
  return std::nullopt;
}

void FileWriter::drop_current() {
  if (!current_) return;
  temporary_ = FileDescriptor();
  const fs::path temporary = temporary_file_path(files_[*current_].path);
  (void)options_.game->unlink(temporary);
  (void)options_.game->unlink(kept_part_record_path(temporary));
}

}  // namespace skarnwold::store
