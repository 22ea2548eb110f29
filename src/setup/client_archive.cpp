#include "setup/client_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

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

Status create_folder(const fs::path& folder) {
  if (Status created = create_folders(folder); !created) {
    return fail("mkdir " + path_text(folder) + ": " + created.error().message);
  }
  return {};
}

Status write_entry(const ZipArchive& archive, std::uint64_t index, const fs::path& output,
                   std::span<char> buffer) {
  TRY_STATUS(create_folder(output.parent_path()));
  const int descriptor = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) return fail("create " + path_text(output) + ": " + system_error_text(errno));
  Status copied = archive.copy_to(index, descriptor, buffer);
  const bool closed = ::close(descriptor) == 0;
  const int close_error = errno;
  if (!copied) return fail("extract " + path_text(output) + ": " + copied.error().message);
  if (!closed) return fail("extract " + path_text(output) + ": " + system_error_text(close_error));
  return {};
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
  for (const char* name : {override_file_name, mod_state_file_name, prefix_folder_name,
                           client_download_file_name, game_log_file_name, digest_cache_file_name}) {
    if (equal_ignoring_ascii_case(first, name)) return true;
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

  // The first pass reads only the directory, for the total behind the percentages.
  std::uint64_t total = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    Result<ZipEntry> entry = archive.entry(index);
    if (!entry) return fail("scan entry " + std::to_string(index) + ": " + entry.error().message);
    total += entry->size;
  }

  const auto buffer = std::make_unique<char[]>(copy_buffer_size);
  std::uint64_t unpacked = 0;
  std::uint64_t last_reported = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    Result<ZipEntry> entry = archive.entry(index);
    if (!entry) return fail("read entry " + std::to_string(index) + ": " + entry.error().message);
    // The archive holds the game client only: entries that would land on the launcher's own
    // files are skipped like unsafe names, so that the host cannot move the game folder (the
    // override file), rewrite the mod state, reach into the Wine prefix or overwrite the archive
    // being read.
    const std::optional<fs::path> relative = entry->relative_path();
    if (!relative || is_launcher_data_path(*relative)) continue;
    const fs::path output = destination / *relative;
    if (entry->is_folder()) {
      TRY_STATUS(create_folder(output));
    } else {
      TRY_STATUS(write_entry(archive, index, output, {buffer.get(), copy_buffer_size}));
    }
    unpacked += entry->size;
    if (unpacked - last_reported > report_every) {
      SetupProgress progress{
          .stage = "extracting",
          .step = "client",
          .received = unpacked,
          .total = total,
          .percent = setup_percent("extracting", unpacked, total),
          .detail = std::to_string(index) + " / " + std::to_string(count) + " files",
      };
      emit_event(events, "setup-progress", Json(progress));
      last_reported = unpacked;
    }
  }
  return {};
}

}  // namespace skarnwold
