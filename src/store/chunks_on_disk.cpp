#include "store/chunks_on_disk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>

#include "base/chunker.h"
#include "base/file_descriptor.h"
#include "net/download.h"
#include "store/file_writer.h"

namespace skarnwold::store {

namespace {

void look_at_file(const BeneathFolder& game, const IndexFile& file, const CancelFlag* cancel,
                  FileOnDisk& found, std::string& buffer) {
  if (SystemResult<FileDescriptor> old = game.open(file.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      old) {
    struct stat status {};
    if (::fstat(old->get(), &status) == 0 && S_ISREG(status.st_mode)) {
      std::uint64_t offset = 0;
      const Status read = for_each_chunk(old->get(), [&](std::string_view bytes) -> Status {
        if (is_cancelled(cancel)) return fail("cancelled");
        found.old_chunks.emplace_back(sha256_hex(bytes), offset);
        offset += bytes.size();
        return {};
      });
      // Cut the way the publishing tool cuts, a file that holds the new bytes gives the index's
      // chunks, each proven by its digest: the whole file is the signed one without a second
      // pass over its bytes.
      found.in_place = read && offset == file.size &&
                       found.old_chunks.size() == file.chunks.size() &&
                       std::equal(file.chunks.begin(), file.chunks.end(), found.old_chunks.begin(),
                                  [](const ChunkReference& chunk,
                                     const std::pair<std::string, std::uint64_t>& old_chunk) {
                                    return chunk.sha256 == old_chunk.first;
                                  });
    }
  }
  if (found.in_place) return;
  // A temporary part counts only for the file its record names: a part written for another file
  // (a name of an older launcher, say, that two files shared) is never taken for this one.
  const std::filesystem::path temporary = temporary_file_path(file.path);
  SystemResult<FileDescriptor> record =
      game.open(kept_part_record_path(temporary), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!record) return;
  std::string named(file.sha256.size() + 1, '\0');
  const SystemResult<std::size_t> named_size = record->read_some(std::span<char>(named));
  if (!named_size || named.substr(0, *named_size) != file.sha256) return;
  SystemResult<FileDescriptor> kept = game.open(temporary, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat status {};
  if (!kept || ::fstat(kept->get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  const auto length = static_cast<std::uint64_t>(status.st_size);
  std::uint64_t kept_bytes = 0;
  for (const ChunkReference& chunk : file.chunks) {
    if (kept_bytes + chunk.size > length) break;
    buffer.resize(chunk.size);
    if (!read_exactly_at(kept->get(), std::span<char>(buffer), kept_bytes)) break;
    if (sha256_hex(buffer) != chunk.sha256) break;
    kept_bytes += chunk.size;
    ++found.kept_chunks;
  }
}

}  // namespace

std::optional<std::vector<FileOnDisk>> look_at_files(const BeneathFolder& game,
                                                     const std::vector<IndexFile>& files,
                                                     const CancelFlag* cancel) {
  std::vector<FileOnDisk> found(files.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    std::string buffer;
    for (std::size_t index = next++; index < files.size(); index = next++) {
      if (is_cancelled(cancel)) return;
      look_at_file(game, files[index], cancel, found[index], buffer);
    }
  };
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
                                                      std::max<std::size_t>(files.size(), 1));
  std::vector<std::thread> workers;
  for (std::size_t thread = 1; thread < threads; ++thread) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
  if (is_cancelled(cancel)) return std::nullopt;
  return found;
}

}  // namespace skarnwold::store
