#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/download.h"
#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/folder_lock.h"
#include "base/http.h"
#include "base/tar_archive.h"
#include "base/text.h"
#include "mods/mod_packs.h"
#include "outside/downloads.h"
#include "outside/settings.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// At most one "downloading" event per this many bytes received, so that a fast download does not
// flood the page.
constexpr std::uint64_t progress_step = 256 * 1024;

// The archive's download, worded for the pack's events and errors.
Status download_archive(http::Client& client, const std::string& url, const fs::path& archive,
                        std::string_view key, const EventSink& events) {
  std::uint64_t total = 0;
  const auto downloaded = download_to_file(
      client, {.url = url,
               .file = archive,
               .keep_for_next_call = true,
               .on_progress =
                   [&](std::uint64_t received, std::uint64_t announced) {
                     emit_progress(events, key, "downloading", received, announced);
                   },
               .progress_step = progress_step,
               .retry = settings::download_retry_policy()});
  if (!downloaded) {
    const DownloadError& error = downloaded.error();
    switch (error.failure) {
      case DownloadFailure::request:
        return fail("download: " + error.message);
      case DownloadFailure::body:
        return fail("stream: " + error.message);
      case DownloadFailure::status:
        return fail("server returned " + http::status_text(error.status));
      case DownloadFailure::open_file:
        return fail("create archive file: " + error.message);
      case DownloadFailure::no_space:
      default:
        return fail("write chunk: " + error.message);
    }
  }
  total = downloaded->announced;
  emit_progress(events, key, "downloading", downloaded->size, std::max(total, downloaded->size));
  return {};
}

}  // namespace

Result<ModPackInfo> download_mod_pack(std::string_view key, const EventSink& events) {
  const ModPack* pack = find_mod_pack(key);
  if (pack == nullptr) return fail("unknown mod pack: " + std::string(key));
  const std::optional<std::string> url = mod_pack_url(*pack);
  if (!url) return fail("this pack has no download URL configured yet");

  const fs::path game_folder = TRY(eq_dir());
  const fs::path folder = pack_folder(game_folder, pack->key);
  if (Status created = create_folders(folder); !created) {
    return fail("create pack dir: " + created.error().message);
  }
  // Held until the pack is unpacked and marked: a second download of the same pack would write
  // the same archive.
  const SystemResult<FolderLock> lock = FolderLock::acquire(folder, FolderLock::Wait::never);
  if (!lock && lock.error() == EWOULDBLOCK)
    return fail("a download of this pack is already running");
  if (!lock) return fail("lock pack dir: " + system_error_text(lock.error()));
  std::error_code ignored;
  fs::remove(folder / pack_marker_name, ignored);

  Result<http::Client> client =
      http::Client::create(settings::download_client_options(settings::mod_pack_time_limit()));
  if (!client) return fail("client: " + client.error().message);

  emit_progress(events, key, "connecting", 0, 0);
  const fs::path archive_path = folder / pack_archive_name;
  TRY_STATUS(download_archive(*client, *url, archive_path, key, events));
  emit_progress(events, key, "extracting", 0, 0);

  {
    Result<TarGzArchive> archive = TarGzArchive::open(archive_path);
    if (!archive) return fail("open archive: " + archive.error().message);
    if (Status extracted = archive->extract_to(folder); !extracted) {
      return fail("extract: " + extracted.error().message);
    }
  }
  discard_download(archive_path);

  SystemResult<FileDescriptor> marker =
      FileDescriptor::open(folder / pack_marker_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  SystemResult<void> marked = marker ? marker->write_all("ok") : std::unexpected(marker.error());
  if (marked) marked = marker->close();
  if (!marked) return fail("mark installed: " + system_error_text(marked.error()));

  const std::uint64_t size = dir_size(folder);
  emit_progress(events, key, "done", size, size);
  return ModPackInfo{.key = std::string(pack->key),
                     .label = std::string(pack->label),
                     .installed = true,
                     .downloadable = true,
                     .url = url,
                     .bytes = size};
}

}  // namespace skarnwold
