#include "setup/client_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/beneath.h"
#include "base/download.h"
#include "base/files.h"
#include "base/text.h"
#include "base/zip_archive.h"
#include "paths/paths.h"
#include "records/records.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t report_every = 32 * 1024 * 1024;
constexpr std::size_t copy_buffer_size = 1024 * 1024;

Status create_folder(const BeneathFolder& destination, const fs::path& relative) {
  if (relative.empty()) return {};
  if (SystemResult<void> made = destination.make_folders(relative); !made) {
    return fail("mkdir " + path_text(destination.path() / relative) + ": " +
                system_error_text(made.error()));
  }
  return {};
}

// Writes the entry to a temporary name beside its place and renames it over the place only once
// it is whole, so that a full disk or a kill leaves the old file or the complete new one.
Status write_entry(const ZipArchive& archive, std::uint64_t index, const BeneathFolder& destination,
                   const fs::path& relative, std::span<char> buffer) {
  const fs::path output = destination.path() / relative;
  TRY_STATUS(create_folder(destination, relative.parent_path()));
  const fs::path temporary =
      relative.parent_path() /
      temporary_name_for(relative.filename().string(), ".", ".skarnwold-part");
  SystemResult<FileDescriptor> file =
      destination.open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!file) return fail("create " + path_text(output) + ": " + system_error_text(file.error()));
  Status copied = archive.copy_to(index, file->get(), buffer);
  SystemResult<void> closed = file->close();
  Status outcome;
  if (!copied) {
    outcome = fail("extract " + path_text(output) + ": " + copied.error().message);
  } else if (!closed) {
    outcome = fail("extract " + path_text(output) + ": " + system_error_text(closed.error()));
  } else if (SystemResult<void> renamed = destination.rename(temporary, relative); !renamed) {
    // The rename is where the file takes its name: a folder there fails it as the create did.
    outcome = fail("create " + path_text(output) + ": " + system_error_text(renamed.error()));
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
        digest_cache_file_name}) {
    if (equal_ignoring_ascii_case(first, name)) return true;
    // The older copy a log keeps beside it ("launcher.log.1").
    if (equal_ignoring_ascii_case(first, std::string(name) + ".1")) return true;
    // The temporary files beside them while they are rewritten (".eqdir.txt.123.tmp").
    const std::string temporary_prefix = "." + std::string(name) + ".";
    if (first.size() > temporary_prefix.size() &&
        equal_ignoring_ascii_case(std::string_view(first).substr(0, temporary_prefix.size()),
                                  temporary_prefix)) {
      return true;
    }
  }
  return false;
}

Status extract_client_archive(const EventSink& events, const fs::path& archive_path,
                              const fs::path& destination) {
  const int descriptor = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return fail("open zip: " + system_error_text(errno));
  Result<ZipArchive> opened = ZipArchive::from_descriptor(descriptor);
  if (!opened) return fail("read archive: " + opened.error().message);
  const ZipArchive& archive = *opened;
  const std::uint64_t count = archive.entry_count();
  // Every entry is written beneath the destination, whatever links are on disk there.
  const SystemResult<BeneathFolder> folder = BeneathFolder::open(destination);
  if (!folder) {
    return fail("mkdir " + path_text(destination) + ": " + system_error_text(folder.error()));
  }

  // The first pass reads only the directory: the total behind the percentages, the space the
  // entries need, and the order they are written in. The game program comes last, so that the
  // client only looks installed once every other entry is in place.
  struct Planned {
    std::uint64_t index;
    fs::path relative;
    bool is_folder;
    std::uint64_t size;
  };
  std::vector<Planned> order;
  std::vector<Planned> last;
  std::vector<PlannedFile> files;
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    Result<ZipEntry> entry = archive.entry(index);
    if (!entry) return fail("scan entry " + std::to_string(index) + ": " + entry.error().message);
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
  order.insert(order.end(), std::make_move_iterator(last.begin()),
               std::make_move_iterator(last.end()));
  if (std::optional<std::string> shortfall = check_free_space(destination, space_needed(files))) {
    return fail("extract: " + *shortfall);
  }

  const auto buffer = std::make_unique<char[]>(copy_buffer_size);
  std::uint64_t unpacked = 0;
  std::uint64_t last_reported = 0;
  for (const Planned& planned : order) {
    if (planned.is_folder) {
      TRY_STATUS(create_folder(*folder, planned.relative));
    } else {
      TRY_STATUS(write_entry(archive, planned.index, *folder, planned.relative,
                             {buffer.get(), copy_buffer_size}));
    }
    unpacked += planned.size;
    if (unpacked - last_reported > report_every) {
      SetupProgress progress{
          .stage = "extracting",
          .step = "client",
          .received = unpacked,
          .total = total,
          .percent = setup_percent("extracting", unpacked, total),
          .detail = std::to_string(planned.index) + " / " + std::to_string(count) + " files",
      };
      emit_event(events, "setup-progress", Json(progress));
      last_reported = unpacked;
    }
  }
  return {};
}

}  // namespace skarnwold
