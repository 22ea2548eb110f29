#include "setup/client_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/zip_archive.h"
#include "net/download.h"
#include "paths/paths.h"
#include "records/records.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t report_every = 32 * 1024 * 1024;
// Small enough that a block is still in the processor's cache when write(2) copies it out after
// inflating and checking it: with a 1 MiB block every byte went out to memory and back, and the
// copies into the page cache took several times as long as the inflating itself.
constexpr std::size_t copy_buffer_size = 64 * 1024;
// Entries are unpacked on this many threads, each with its own reading of the archive: inflating
// and checking one entry keeps a core busy, and the copies into the page cache another.
constexpr std::size_t unpacking_threads = 2;

Status create_folder(const BeneathFolder& destination, const fs::path& relative) {
  if (relative.empty()) return {};
  if (SystemResult<void> made = destination.make_folders(relative); !made) {
    return fail_system("mkdir " + path_text(destination.path() / relative) + ": ", made.error());
  }
  return {};
}

// Writes the entry to a temporary name beside its place and renames it over the place only once
// it is whole, so that a full disk or a kill leaves the old file or the complete new one.
Status write_entry(const ZipArchive& archive, std::uint64_t index, const BeneathFolder& destination,
                   const fs::path& relative, std::span<char> buffer) {
  const fs::path output = destination.path() / relative;
  const fs::path temporary =
      relative.parent_path() /
      temporary_name_for(relative.filename().string(), ".", ".skarnwold-part");
  SystemResult<FileDescriptor> file =
      destination.open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!file) return fail_system("create " + path_text(output) + ": ", file.error());
  Status copied = archive.copy_to(index, file->get(), buffer);
  SystemResult<void> closed = file->close();
  Status outcome;
  if (!copied) {
    outcome = fail("extract " + path_text(output) + ": ", copied.error());
  } else if (!closed) {
    outcome = fail_system("extract " + path_text(output) + ": ", closed.error());
  } else if (SystemResult<void> renamed = destination.rename(temporary, relative); !renamed) {
    // The rename is where the file takes its name: a folder there fails it as the create did.
    outcome = fail_system("create " + path_text(output) + ": ", renamed.error());
  }
  if (!outcome) (void)destination.unlink(temporary);
  return outcome;
}

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    auto lower = [](char letter) {
      return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
    };
    if (lower(left[index]) != lower(right[index])) return false;
  }
  return true;
}

}  // namespace

bool is_launcher_data_path(const fs::path& relative) {
  if (relative.empty()) return false;
  const std::string first = relative.begin()->string();
  // The names the launcher keeps directly in the data folder. Compared without regard to ASCII
  // case, since macOS's file systems treat "EQDIR.TXT" and "eqdir.txt" as one file.
  for (const char* name :
       {override_file_name, mod_state_file_name, prefix_folder_name, client_download_file_name,
        game_log_file_name, launcher_log_file_name, wine_log_file_name, game_folder_lock_file_name,
        digest_cache_file_name, chosen_wine_file_name, client_download_record_name}) {
    if (equal_ignoring_ascii_case(first, name)) return true;
    // The older copy a log keeps beside it ("launcher.log.1").
    if (equal_ignoring_ascii_case(first, std::string(name) + ".1")) return true;
    // The temporary files beside them while they are rewritten (".eqdir.txt.123.tmp").
    // Appended, not "." + a temporary string, which GCC 12 misreads at -O2 (-Wrestrict).
    std::string temporary_prefix = ".";
    temporary_prefix += name;
    temporary_prefix += ".";
    if (first.size() > temporary_prefix.size() &&
        equal_ignoring_ascii_case(std::string_view(first).substr(0, temporary_prefix.size()),
                                  temporary_prefix)) {
      return true;
    }
  }
  return false;
}

namespace {

// One entry of the plan: where it goes, and whether it is a folder.
struct Planned {
  std::uint64_t index;
  fs::path relative;
  bool is_folder;
  std::uint64_t size;
};

Result<ZipArchive> open_archive(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return fail_system("open zip: ", errno);
  Result<ZipArchive> opened = ZipArchive::from_descriptor(descriptor);
  if (!opened) return fail("read archive: ", opened.error());
  return opened;
}

// What one thread unpacks with: its own reading of the archive (a libzip archive serves one thread
// at a time) and its own buffer.
class EntryWriter {
 public:
  EntryWriter(ZipArchive archive, const BeneathFolder& destination)
      : archive_(std::move(archive)), destination_(destination) {}

  Status write(const Planned& planned) {
    if (planned.is_folder) return create_folder(destination_, planned.relative);
    // A run of files in one folder makes the folders above them once. The file itself is still
    // opened beneath the destination, so a folder swapped for a link in between gains nothing.
    const fs::path parent = planned.relative.parent_path();
    if (made_folder_ != parent) {
      TRY_STATUS(create_folder(destination_, parent));
      made_folder_ = parent;
    }
    return write_entry(archive_, planned.index, destination_, planned.relative,
                       {buffer_.get(), copy_buffer_size});
  }

 private:
  ZipArchive archive_;
  const BeneathFolder& destination_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(copy_buffer_size);
  std::optional<fs::path> made_folder_;
};

// Sends an "extracting" event whenever more than report_every bytes were unpacked since the last
// one, counting entries in the order of the plan.
class ExtractProgress {
 public:
  ExtractProgress(const EventSink& events, std::uint64_t total, std::uint64_t count)
      : events_(events), total_(total), count_(count) {}

  void finished(const Planned& planned) {
    unpacked_ += planned.size;
    if (unpacked_ - last_reported_ <= report_every) return;
    SetupProgress progress{
        .stage = "extracting",
        .step = "client",
        .received = unpacked_,
        .total = total_,
        .percent = setup_percent("extracting", unpacked_, total_),
        .detail = std::to_string(planned.index) + " / " + std::to_string(count_) + " files",
    };
    emit_event(events_, "setup-progress", Json(progress));
    last_reported_ = unpacked_;
  }

 private:
  const EventSink& events_;
  std::uint64_t total_;
  std::uint64_t count_;
  std::uint64_t unpacked_ = 0;
  std::uint64_t last_reported_ = 0;
};

Status write_guarded(EntryWriter& writer, const Planned& planned) {
  try {
    return writer.write(planned);
  } catch (const std::exception& error) {
    return fail(std::string("extract: ") + error.what());
  }
}

// Unpacks `plan` with one thread per writer, each taking the next entry that no thread has taken.
// The calling thread only counts: it passes each entry to `progress` once every entry before it
// in the plan is done, so the events are the ones that unpacking one entry after another sends,
// and they all come from the calling thread. After a failure no further entry is begun; the
// failure reported is the earliest in the plan, which is the one a single thread would have met:
// every entry before it had been begun, and is finished before this returns.
Status unpack_in_parallel(std::vector<EntryWriter>& writers, const std::vector<Planned>& plan,
                          ExtractProgress& progress) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;
  std::vector<bool> done(plan.size(), false);
  std::optional<std::pair<std::size_t, Error>> failure;
  std::size_t running = writers.size();

  auto work = [&](EntryWriter& writer) {
    for (;;) {
      std::size_t position = 0;
      {
        const std::lock_guard guard(mutex);
        if (failure || next == plan.size()) break;
        position = next++;
      }
      Status written = write_guarded(writer, plan[position]);
      const std::lock_guard guard(mutex);
      if (written) {
        done[position] = true;
      } else if (!failure || position < failure->first) {
        failure.emplace(position, std::move(written).error());
      }
      changed.notify_all();
    }
    const std::lock_guard guard(mutex);
    --running;
    changed.notify_all();
  };
  {
    // Declared after everything the threads use, so that leaving this block in any way joins them
    // first.
    // (std::thread with a joining guard rather than std::jthread, which not every standard
    // library this builds with has.)
    std::vector<std::thread> threads;
    struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (std::thread& thread : threads) {
          if (thread.joinable()) thread.join();
        }
      }
    } join_all{threads};
    threads.reserve(writers.size());
    for (EntryWriter& writer : writers) threads.emplace_back(work, std::ref(writer));

    std::size_t counted = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return running == 0 || (counted < plan.size() && done[counted]); });
      const std::size_t from = counted;
      while (counted < plan.size() && done[counted]) ++counted;
      const bool ended = running == 0;
      // The events go out without the lock, so that no thread waits for the page.
      lock.unlock();
      for (std::size_t position = from; position < counted; ++position) {
        progress.finished(plan[position]);
      }
      if (ended) break;
      lock.lock();
    }
  }
  if (failure) return fail(std::move(failure->second));
  return {};
}

}  // namespace

Status extract_client_archive(const EventSink& events, const fs::path& archive_path,
                              const fs::path& destination) {
  Result<ZipArchive> opened = open_archive(archive_path);
  if (!opened) return fail(std::move(opened).error());
  const std::uint64_t count = opened->entry_count();
  // Every entry is written beneath the destination, whatever links are on disk there.
  const SystemResult<BeneathFolder> folder = BeneathFolder::open(destination);
  if (!folder) {
    return fail_system("mkdir " + path_text(destination) + ": ", folder.error());
  }

  // The first pass reads only the directory: the total behind the percentages, the space the
  // entries need, and the order they are written in. The game program comes last, so that the
  // client only looks installed once every other entry is in place.
  std::vector<Planned> order;
  std::vector<Planned> last;
  std::vector<PlannedFile> files;
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    Result<ZipEntry> entry = opened->entry(index);
    if (!entry) return fail("scan entry " + std::to_string(index) + ": ", entry.error());
    total += entry->size;
    // The archive holds the game client only: entries that would land on the launcher's own
    // files are skipped like unsafe names, so that the host cannot move the game folder (the
    // override file), rewrite the mod state, reach into the Wine prefix or overwrite the archive
    // being read.
    const std::optional<fs::path> relative = entry->relative_path();
    if (!relative || is_launcher_data_path(*relative)) continue;
    Planned planned{index, *relative, entry->is_folder(), entry->size};
    if (!planned.is_folder) files.push_back({.path = destination / *relative, .size = entry->size});
    if (!planned.is_folder &&
        equal_ignoring_ascii_case(relative->filename().string(), game_program_name)) {
      last.push_back(std::move(planned));
    } else {
      order.push_back(std::move(planned));
    }
  }
  if (std::optional<std::string> shortfall = check_free_space(destination, space_needed(files))) {
    return fail("extract: " + *shortfall, FailureKind::disk_full);
  }

  std::vector<EntryWriter> writers;
  writers.emplace_back(std::move(*opened), *folder);
  while (writers.size() < std::min<std::size_t>(unpacking_threads, order.size())) {
    writers.emplace_back(TRY(open_archive(archive_path)), *folder);
  }
  ExtractProgress progress(events, total, count);
  TRY_STATUS(unpack_in_parallel(writers, order, progress));
  for (const Planned& planned : last) {
    TRY_STATUS(writers.front().write(planned));
    progress.finished(planned);
  }
  return {};
}

}  // namespace skarnwold
