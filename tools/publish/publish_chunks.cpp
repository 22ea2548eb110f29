/*
 * Publishes a client folder and optional packs as a store of compressed chunks named by their
 * digests, so that a release writes only the chunks the host lacks. publish_store leads: it checks
 * the options, lists the files, cuts them through chunk_client, and then writes the indexes, the
 * numbered release copy and the current release, flushing the disk between the steps that depend
 * on each other. Reading threads pass chunks through a bounded ChunkQueue to workers that share
 * one ChunkStore. Old releases are cleaned up last, when the new release is already in place.
 */
#include "publish_chunks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/chunker.h"
#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/relative_path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/zstd.h"
#include "outside/host_layout.h"
#include "publish.h"
#include "read_password.h"
#include "store/index.h"

namespace skarnwold::publish {
namespace fs = std::filesystem;
using store::ChunkReference;

namespace {

// Returns the bare unexpected value, which converts to a Status as well as to any Result, so
// callers can return it directly.
std::unexpected<Error> write_failed(const fs::path& file, const std::string& why) {
  return fail("write " + path_text(file) + ": " + why);
}

// Writes an object beside its final name and renames it into place. Not flushed one by one:
// publish_store flushes the whole file system once before the index and the release name them.
Status write_object(const fs::path& file, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return write_failed(file.parent_path(), error.message());
  // The name is the same on every run, so a leftover is simply truncated by the next write. Two
  // threads must not write the same object at once; store_chunks ensures that by letting only the
  // claiming thread write.
  const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
  SystemResult<FileDescriptor> opened =
      FileDescriptor::open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened) return write_failed(file, system_error_text(opened.error()));
  SystemResult<void> written = opened->write_all(bytes);
  // The disk starts writing the object now, while the next ones are made, so that the flush before
  // the index finds little left to wait for.
  if (written) (void)::sync_file_range(opened->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  // The close is checked because a write error may be reported only then. The rename below runs
  // only after a good close, so a final name never stands for an object whose writing failed.
  if (written) written = opened->close();
  if (written) {
    if (::rename(temporary.c_str(), file.c_str()) != 0) written = std::unexpected(errno);
  }
  // The error number was saved in `written` before this point, so the unlink cannot overwrite the
  // reason that is reported.
  if (!written) {
    ::unlink(temporary.c_str());
    return write_failed(file, system_error_text(written.error()));
  }
  return {};
}

// syncfs writes out the whole file system that holds `folder`, whichever thread wrote the data and
// through whichever descriptor. One call therefore covers thousands of small objects that were
// renamed without a flush of their own.
Status flush_file_system(const fs::path& folder) {
  SystemResult<FileDescriptor> opened = FileDescriptor::open(folder, O_RDONLY | O_DIRECTORY);
  if (!opened || ::syncfs(opened->get()) != 0) {
    return write_failed(folder, system_error_text(opened ? errno : opened.error()));
  }
  return {};
}

// The chunk objects already on the host, by digest, with their stored sizes. Leftovers of an
// interrupted run (names that are not digests) are removed.
Result<std::unordered_map<std::string, std::uint32_t>> stored_chunks(const fs::path& chunks) {
  std::unordered_map<std::string, std::uint32_t> found;
  std::error_code error;
  // On the first publication there is no chunk folder yet, which counts as an empty store and not
  // as an error.
  if (!fs::exists(chunks, error)) return found;
  for (fs::recursive_directory_iterator walk(chunks, error), end; !error && walk != end;
       walk.increment(error)) {
    if (!walk->is_regular_file()) continue;
    const std::string name = walk->path().filename().string();
    // The temporary names of write_object, a dot, the digest and ".tmp", fail this test, so an
    // object that was only half written is never taken for a stored one.
    if (!store::is_digest(name)) {
      fs::remove(walk->path(), error);
      continue;
    }
    found[name] = static_cast<std::uint32_t>(walk->file_size());
  }
  if (error) return fail("read " + path_text(chunks) + ": " + error.message());
  return found;
}

// Chunks travel from the reading thread to the hashing and compressing threads through this
// queue; its bound keeps memory at a few chunks per thread whatever the client's size.
struct ChunkJob {
  std::string bytes;
  // Points into the deque that chunk_client keeps for the file; the worker that takes the job
  // fills in the digest and both sizes there.
  ChunkReference* slot;
};

// A closed queue still gives out the jobs it holds, and pop returns nullopt only when it is both
// closed and empty, so no chunk is lost at the end. close() must come after the last push, and
// push may block, so something has to keep popping until the readers are done.
class ChunkQueue {
 public:
  // The bound must be above 0, or push would wait for ever. chunk_client passes 4 times its thread
  // count, so 8 threads allow 32 waiting chunks.
  explicit ChunkQueue(std::size_t bound) : bound_(bound) {}

  void push(ChunkJob job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return jobs_.size() < bound_; });
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }
  std::optional<ChunkJob> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    ChunkJob job = std::move(jobs_.front());
    jobs_.pop_front();
    room_.notify_one();
    return job;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Wakes all the workers, since each one waiting on an empty queue has to see the flag and end.
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<ChunkJob> jobs_;
  std::size_t bound_;
  bool closed_ = false;
};

// What the chunk threads share: the objects on the host (a stored size of 0 marks one that a
// thread is writing now), the counts for the report and the first error.
struct ChunkStore {
  fs::path root;
  // Guards the members below while workers run. publish_store reads the counts without it, which
  // is sound because chunk_client has joined its workers by then.
  std::mutex mutex;
  std::unordered_map<std::string, std::uint32_t> stored;
  std::size_t new_chunks = 0;
  std::uint64_t new_bytes = 0;
  std::uint64_t new_stored_bytes = 0;
  std::optional<Error> error;
};

void store_chunks(ChunkQueue& queue, ChunkStore& store, int level) {
  ZstdCompressor compressor(level);
  while (std::optional<ChunkJob> job = queue.pop()) {
    ChunkReference& reference = *job->slot;
    // Each slot belongs to one job and each job to one worker, so the reference is filled in
    // without the lock. Hashing and compressing also stay outside it, so the threads can do them
    // side by side.
    reference.sha256 = sha256_hex(job->bytes);
    reference.size = static_cast<std::uint32_t>(job->bytes.size());
    bool claimed = false;
    {
      std::lock_guard lock(store.mutex);
      // After an error the worker goes on taking jobs and dropping them. If it returned instead,
      // the queue could stay full and the reading threads would block in push for ever.
      if (store.error) continue;
      // Inserting a 0 claims the digest for this thread. A later thread finds either the final
      // size, which it copies, or the 0, which sends it on to compress without writing.
      auto [found, added] = store.stored.try_emplace(reference.sha256, 0);
      if (!added && found->second != 0) {
        reference.stored_size = found->second;
        continue;
      }
      claimed = added;
    }
    // Another thread writing the same chunk now: compressing it here gives the same object, and
    // so its size, without waiting for that thread.
    Result<std::string> object = store::chunk_object(job->bytes, compressor);
    Status written = object ? Status{} : Status(fail(object.error()));
    if (written && claimed) {
      written = write_object(store.root / host_layout::store_chunk(reference.sha256), *object);
    }
    std::lock_guard lock(store.mutex);
    if (!written) {
      // Only the first error is kept; later ones often follow from it, as when the disk is full.
      if (!store.error) store.error = written.error();
      continue;
    }
    reference.stored_size = static_cast<std::uint32_t>(object->size());
    if (claimed) {
      // Replaces the 0 of the claim with the real size, so later copies of this chunk skip the
      // compression. Only the claiming thread counts the chunk, so one that occurs ten times adds
      // 1 to the new chunks.
      store.stored[reference.sha256] = reference.stored_size;
      ++store.new_chunks;
      store.new_bytes += reference.size;
      store.new_stored_bytes += reference.stored_size;
    }
  }
}

// Cuts the files (the whole file's digest too) on `threads` reading threads, each taking the next
// file, and hands the chunks to `threads` others that hash, compress and write them. Each chunk's
// reference lands in its file's list in file order.
Result<store::Index> chunk_client(const std::vector<ClientFile>& files, ChunkStore& store,
                                  unsigned threads, int level) {
  // The inner lists are deques because the workers hold pointers to their elements while the
  // reader still appends. A deque leaves existing elements where they are when it grows at the
  // end; a vector would move them.
  std::vector<std::deque<ChunkReference>> references(files.size());
  std::vector<std::string> digests(files.size());
  std::vector<std::uint64_t> sizes(files.size(), 0);
  ChunkQueue queue(4 * threads);
  std::vector<std::thread> workers;
  for (unsigned index = 0; index < threads; ++index) {
    workers.emplace_back([&] { store_chunks(queue, store, level); });
  }
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::optional<std::pair<std::size_t, Error>> failure;  // the first failing file in file order
  const auto read_files = [&] {
    for (std::size_t index = next++; index < files.size(); index = next++) {
      const auto failed = [&](std::string message) {
        const std::lock_guard lock(failure_mutex);
        // Keeps the failure with the lowest file index, so the report does not depend on thread
        // timing: if file 5 fails first and file 2 later, file 2 is named.
        if (!failure || failure->first > index) failure.emplace(index, Error{std::move(message)});
      };
      SystemResult<FileDescriptor> opened = FileDescriptor::open(files[index].absolute, O_RDONLY);
      if (!opened) {
        failed("read " + path_text(files[index].absolute) + ": " +
               system_error_text(opened.error()));
        continue;
      }
      Sha256 digest;
      // One thread reads a file from start to end, so the digest sees the bytes in file order,
      // although the chunks are finished in any order.
      Status walked = for_each_chunk(opened->get(), [&](std::string_view bytes) -> Status {
        digest.update(bytes);
        sizes[index] += bytes.size();
        references[index].emplace_back();
        // The job gets its own copy of the bytes, since a worker may use them after this callback
        // has returned. The push waits when the queue is full, which slows reading down to the
        // speed of compression.
        queue.push({std::string(bytes), &references[index].back()});
        return {};
      });
      if (!walked) {
        failed("read " + path_text(files[index].absolute) + ": " + walked.error().message);
        continue;
      }
      digests[index] = digest.finish_hex();
    }
  };
  std::vector<std::thread> readers;
  // Starts at 1 because the calling thread reads as well: with 4 threads there are 3 extra
  // readers, besides the 4 workers.
  for (unsigned index = 1; index < threads; ++index) readers.emplace_back(read_files);
  read_files();
  // The order matters: the readers end first, so nothing is pushed after the close, and the
  // workers then empty the queue and end. Errors are returned only after all joins, because the
  // threads use local variables of this function and a joinable thread must not be destroyed.
  for (std::thread& reader : readers) reader.join();
  const Status read = failure ? Status(fail(failure->second)) : Status{};
  queue.close();
  for (std::thread& worker : workers) worker.join();
  TRY_STATUS(read);
  if (store.error) return fail(*store.error);

  store::Index index;
  // All workers are joined, so every reference is complete. The loop follows `files`, which keeps
  // the index in path order however the threads shared the work.
  for (std::size_t file = 0; file < files.size(); ++file) {
    index.files.push_back({.path = files[file].relative,
                           .size = sizes[file],
                           .sha256 = digests[file],
                           .chunks = {references[file].begin(), references[file].end()}});
  }
  return index;
}

Result<std::optional<store::Release>> current_release(const fs::path& output) {
  const fs::path file = output / host_layout::store_release;
  // No release file means a first publication. A file that exists but cannot be read is an error
  // instead, so that the numbering does not start again at 1 over an existing store.
  if (!path_exists(file)) return std::nullopt;
  Result<std::string> text = read_file(file);
  if (!text) return fail("read " + path_text(file) + ": " + text.error().message);
  Result<store::Release> release = store::read_release_document_unchecked(*text);
  if (!release) return fail("read " + path_text(file) + ": " + release.error().message);
  return release;
}

Result<store::Index> stored_index(const fs::path& output, const store::IndexReference& reference) {
  const fs::path file = output / host_layout::store_index(reference.sha256);
  Result<std::string> object = read_file(file);
  if (!object) return fail("read " + path_text(file) + ": " + object.error().message);
  Result<store::Index> index = store::read_index_object(*object, reference.size, reference.sha256);
  if (!index) return fail("read " + path_text(file) + ": " + index.error().message);
  return index;
}

// Keeps the copies of the newest `keep` releases and the indexes and chunks they name; removes
// every other copy, index and chunk.
Status remove_old_releases(const fs::path& output, unsigned keep, StoreReport& report) {
  const fs::path copies = output / host_layout::store_releases;
  // Sorted by number with the highest first, so release 10 comes before release 9, which a sort by
  // name would reverse.
  std::map<std::uint64_t, fs::path, std::greater<>> releases;
  std::error_code error;
  for (fs::directory_iterator walk(copies, error), end; !error && walk != end;
       walk.increment(error)) {
    const std::string stem = walk->path().stem().string();
    // Only names made of digits are taken. Fewer than 20 of them always fit in 64 bits, whose
    // largest value has 20 digits, so stoull cannot throw.
    if (walk->path().extension() == ".json" && !stem.empty() &&
        stem.find_first_not_of("0123456789") == std::string::npos && stem.size() < 20) {
      releases[std::stoull(stem)] = walk->path();
    }
  }
  if (error) return fail("read " + path_text(copies) + ": " + error.message());

  std::set<std::string> indexes;
  std::set<std::string> chunks;
  unsigned kept = 0;
  for (const auto& [version, file] : releases) {
    // The newest releases come first, so all kept documents and indexes have been read before the
    // first copy is removed. If one of them is unreadable, the function returns with nothing
    // deleted.
    if (kept++ < keep) {
      Result<std::string> text = read_file(file);
      if (!text) return fail("read " + path_text(file) + ": " + text.error().message);
      Result<store::Release> release = store::read_release_document_unchecked(*text);
      if (!release) return fail("read " + path_text(file) + ": " + release.error().message);
      // The client's index and every pack's keep their chunks.
      std::vector<store::IndexReference> named = {
          {.size = release->index_size, .sha256 = release->index_sha256}};
      for (const auto& [key, pack] : release->packs) named.push_back(pack);
      for (const store::IndexReference& reference : named) {
        const store::Index index = TRY(stored_index(output, reference));
        indexes.insert(reference.sha256);
        for (const store::IndexFile& indexed : index.files) {
          for (const ChunkReference& chunk : indexed.chunks) chunks.insert(chunk.sha256);
        }
      }
    } else {
      fs::remove(file, error);
      if (error) return fail("remove " + path_text(file) + ": " + error.message());
      ++report.removed_releases;
    }
  }
  for (fs::directory_iterator walk(output / host_layout::store_indexes, error), end;
       !error && walk != end; walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    // An index file's name begins with its digest, which is 64 hexadecimal digits for SHA-256;
    // whatever follows is ignored in the comparison.
    if (!indexes.contains(name.substr(0, 64))) fs::remove(walk->path(), error);
  }
  if (error) return fail("remove old indexes: " + error.message());
  for (fs::recursive_directory_iterator walk(output / host_layout::store_chunks, error), end;
       !error && walk != end; walk.increment(error)) {
    // A chunk stays if any kept release names it, through its client or through a pack, so chunks
    // shared between releases survive the removal of the older one.
    if (!walk->is_regular_file() || chunks.contains(walk->path().filename().string())) continue;
    fs::remove(walk->path(), error);
    ++report.removed_chunks;
  }
  if (error) return fail("remove old chunks: " + error.message());
  return {};
}

std::string thousands(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  // Built front to back rather than by inserting into the digits, which GCC 12's -Wrestrict
  // misreads at -O2 as a copy that overlaps itself.
  std::string text;
  text.reserve(digits.size() + digits.size() / 3);
  for (std::size_t at = 0; at < digits.size(); ++at) {
    // A comma goes in wherever the number of digits still to come is a multiple of 3. For 1234567
    // that is at positions 1 and 4, with 6 and 3 digits left, which gives "1,234,567".
    if (at > 0 && (digits.size() - at) % 3 == 0) text += ',';
    text += digits[at];
  }
  return text;
}

}  // namespace

// Returns errors as soon as they occur. Until the release file is replaced near the end, the host
// goes on serving the previous release, and chunks that are already written are found again by the
// next run through stored_chunks.
Result<StoreReport> publish_store(const StoreOptions& options, const minisign::SecretKey& key) {
  if (options.level < lowest_chunk_level || options.level > highest_chunk_level) {
    return fail("not a zstd level for chunks: " + std::to_string(options.level) + " (" +
                std::to_string(lowest_chunk_level) + " to " + std::to_string(highest_chunk_level) +
                ")");
  }
  for (const std::string& deletion : options.deletions) {
    if (!is_safe_relative_path(deletion)) {
      return fail("not a path inside the game folder: " + deletion);
    }
  }
  std::map<std::string, fs::path> pack_folders;
  for (const auto& [pack_key, folder] : options.packs) {
    if (!store::is_pack_key(pack_key)) return fail("not a pack key: " + pack_key);
    // emplace does not overwrite, so a second folder for the same key is reported and does not
    // silently replace the first.
    if (!pack_folders.emplace(pack_key, folder).second) {
      return fail("pack given twice: " + pack_key);
    }
  }
  // The client and all packs are listed before any chunk is written, so a dangling link in the
  // last pack stops the run while the store is still untouched.
  const std::vector<ClientFile> files = TRY(list_client_files(options.client));
  std::map<std::string, std::vector<ClientFile>> pack_files;
  for (const auto& [pack_key, folder] : pack_folders) {
    pack_files[pack_key] = TRY(list_client_files(folder));
  }
  const std::optional<store::Release> previous = TRY(current_release(options.output));
  std::map<std::string, std::string> previous_files;
  if (previous) {
    const store::IndexReference client{.size = previous->index_size,
                                       .sha256 = previous->index_sha256};
    for (const store::IndexFile& file : TRY(stored_index(options.output, client)).files) {
      previous_files[file.path] = file.sha256;
    }
  }

  // One ChunkStore serves the client and every pack, so a chunk that occurs in several of them is
  // stored and counted as new once.
  ChunkStore chunks{.root = options.output};
  chunks.stored = TRY(stored_chunks(options.output / host_layout::store_chunks));
  const unsigned threads =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  store::Index index = TRY(chunk_client(files, chunks, threads, options.level));
  index.deletions = options.deletions;
  // Each pack's index object, by key: the given packs made now, the others as last published.
  std::map<std::string, std::string> pack_objects;
  for (const auto& [pack_key, listed] : pack_files) {
    const store::Index pack_index = TRY(chunk_client(listed, chunks, threads, options.level));
    pack_objects[pack_key] = TRY(store::index_object(pack_index));
  }

  // The version is one above the current release, so 7 is followed by 8, and a first publication
  // gets 1.
  StoreReport report{.version = previous ? previous->version + 1 : 1,
                     .files = index.files.size(),
                     .new_chunks = chunks.new_chunks,
                     .new_bytes = chunks.new_bytes,
                     .new_stored_bytes = chunks.new_stored_bytes,
                     .packs_published = pack_objects.size()};
  // The views point at digests inside `index`, which must stay unchanged while this set is in use.
  // Chunks that repeat within the client count once.
  std::set<std::string_view> distinct;
  for (const store::IndexFile& file : index.files) {
    for (const ChunkReference& chunk : file.chunks) distinct.insert(chunk.sha256);
    auto before = previous_files.find(file.path);
    if (before == previous_files.end()) {
      ++report.files_added;
    } else {
      if (before->second != file.sha256) ++report.files_changed;
      // Each path found is taken out, so what remains after the loop was removed from the client.
      // With a, b and c before and a, a changed b and d now, the report says 1 added, 1 changed
      // and 1 removed.
      previous_files.erase(before);
    }
  }
  report.chunks = distinct.size();
  report.files_removed = previous_files.size();

  // The chunks must be on the disk before an index names them, and the index before the release.
  const std::string object = TRY(store::index_object(index));
  store::Release release{.version = report.version,
                         .published = options.now,
                         .expires = options.now + options.lifetime_seconds,
                         .index_size = object.size(),
                         .index_sha256 = sha256_hex(object)};
  for (const auto& [pack_key, pack_object] : pack_objects) {
    release.packs[pack_key] = {.size = pack_object.size(), .sha256 = sha256_hex(pack_object)};
  }
  if (previous) {
    for (const auto& [pack_key, pack] : previous->packs) {
      // try_emplace leaves a pack published in this run alone and carries over the previous
      // reference for the others. Their index objects and chunks are on the host already, so
      // nothing is uploaded for them.
      if (release.packs.try_emplace(pack_key, pack).second) ++report.packs_kept;
    }
  }
  report.index_size = object.size();
  TRY_STATUS(flush_file_system(options.output));
  TRY_STATUS(write_object(options.output / host_layout::store_index(release.index_sha256), object));
  for (const auto& [pack_key, pack_object] : pack_objects) {
    TRY_STATUS(write_object(
        options.output / host_layout::store_index(release.packs[pack_key].sha256), pack_object));
  }
  const std::string document = store::write_release_document(release, key);
  // The numbered copy is what remove_old_releases goes by later. It is written before the current
  // release, so that every current release has a copy that protects its chunks.
  TRY_STATUS(
      write_object(options.output / host_layout::store_release_copy(release.version), document));
  TRY_STATUS(flush_file_system(options.output));
  const fs::path release_file = options.output / host_layout::store_release;
  // This is the step that makes the release visible, after the flush has put the indexes and the
  // numbered copy on the disk.
  if (Status written = write_file_atomically(release_file, document); !written) {
    return write_failed(release_file, written.error().message);
  }
  // At least one release is kept even if the option says 0; otherwise the cleanup would remove the
  // chunks of the release just published. An error returned from here comes after the new release
  // is in place.
  TRY_STATUS(remove_old_releases(options.output, std::max(1u, options.keep_releases), report));
  return report;
}

Result<minisign::SecretKey> open_signing_key(const fs::path& file) {
  Result<std::string> text = read_file(file);
  if (!text) return fail("read " + path_text(file) + ": " + text.error().message);
  // Only a key protected by scrypt ("Sc" after the algorithm in its key line) asks for a password.
  bool is_protected = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = trim_unicode_whitespace(rest.substr(0, rest.find('\n')));
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    Result<std::string> decoded = minisign::base64_decode(line);
    // The two letters stand at bytes 2 and 3 of the decoded line. A line that does not decode
    // counts as unprotected, so nobody is asked for a password that could not help.
    is_protected = decoded && decoded->size() > 4 && decoded->substr(2, 2) == "Sc";
    break;
  }
  std::string password;
  if (is_protected) password = TRY(tools::read_password("Password of the secret key: "));
  return minisign::open_secret_key_file(*text, password);
}

// Each line ends with a newline, the last included, so the caller can print the text as it is. The
// line about packs appears only if at least one was published or kept.
std::string describe(const StoreReport& report) {
  return "release " + std::to_string(report.version) + ": " + thousands(report.files) + " files (" +
         thousands(report.files_added) + " added, " + thousands(report.files_changed) +
         " changed, " + thousands(report.files_removed) + " removed)\n" +
         "chunks: " + thousands(report.new_chunks) + " new of " + thousands(report.chunks) + ", " +
         thousands(report.new_bytes) + " bytes, " + thousands(report.new_stored_bytes) +
         " bytes compressed\n" + "index: " + thousands(report.index_size) + " bytes compressed\n" +
         (report.packs_published + report.packs_kept == 0
              ? std::string()
              : "packs: " + thousands(report.packs_published) + " published, " +
                    thousands(report.packs_kept) + " kept as last published\n") +
         "removed: " + thousands(report.removed_releases) + " older releases, " +
         thousands(report.removed_chunks) + " chunks no kept release uses\n";
}

}  // namespace skarnwold::publish
