#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/download.h"
#include "base/files.h"
#include "base/folder_lock.h"
#include "base/http.h"
#include "base/text.h"
#include "outside/downloads.h"
#include "outside/settings.h"
#include "patcher/manifest.h"
#include "patcher/patcher.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// The base without its trailing slashes, one slash, and the path exactly as the manifest writes it.
std::string download_address(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + std::string(path);
}

// One file's download, streamed into its temporary file while hashing, so memory stays bounded
// whatever the file's size. A failed request, a failed read or a digest mismatch is reported before
// any trouble on disk, and leaves nothing of the file behind (neither the temporary file nor the
// folders made for it).
Status download_file(http::Client& client, const fs::path& game_folder,
                     std::string_view patch_url_base, const ManifestFile& file) {
  Result<std::string> address = http::parse_url(download_address(patch_url_base, file.path));
  if (!address) return fail("download " + file.path + ": " + address.error().message);
  const fs::path target = game_folder / file.path;
  const fs::path temporary = temporary_file_path(target);
  const auto downloaded = download_to_file(client, {.url = *address,
                                                    .file = temporary,
                                                    .target = target,
                                                    .sha256 = file.sha256,
                                                    .make_folders = true,
                                                    .read_past_disk_errors = true,
                                                    .retry = settings::download_retry_policy()});
  if (downloaded) return {};
  const DownloadError& error = downloaded.error();
  switch (error.failure) {
    case DownloadFailure::request:
      return fail("download " + file.path + ": " + error.message);
    case DownloadFailure::body:
      return fail("read " + file.path + ": " + error.message);
    case DownloadFailure::status:
      return fail("download " + file.path + " returned " + http::status_text(error.status));
    case DownloadFailure::digest:
      return fail(file.path + ": sha256 mismatch (expected " + file.sha256 + ", got " +
                  error.sha256 + ")");
    case DownloadFailure::make_folder:
      return fail("mkdir " + path_text(error.folder) + ": " + error.message);
    case DownloadFailure::no_space:
    case DownloadFailure::open_file:
    case DownloadFailure::write_file:
      return fail("write tmp " + path_text(temporary) + ": " + error.message);
    case DownloadFailure::rename:
      // rename() replaces whatever is at the target in one step, a symbolic link included (the
      // link itself, not the file it points to).
      return fail("rename " + path_text(temporary) + " -> " + path_text(target) + ": " +
                  error.message);
  }
  return fail("download " + file.path + ": " + error.message);
}

// The most the patch adds to the disk at any moment: every file that grows grows, and the largest
// new file stands beside the one it replaces until its rename.
std::uint64_t space_needed(const fs::path& game_folder, const std::vector<ManifestFile>& files) {
  std::uint64_t growth = 0;
  std::uint64_t largest = 0;
  for (const ManifestFile& file : files) {
    struct stat status;
    const fs::path target = game_folder / file.path;
    const std::uint64_t old_size = ::lstat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode)
                                       ? static_cast<std::uint64_t>(status.st_size)
                                       : 0;
    if (file.size > old_size) growth += file.size - old_size;
    largest = std::max(largest, std::min(file.size, old_size));
  }
  return growth + largest;
}

// Keeps a second apply_updates on the same game folder waiting until the first has ended. Two runs
// side by side would write the same temporary file: one would rename the other's half-written file
// over the target, where the game could read it, and the other would then fail at its rename. When
// the folder cannot be opened (it does not exist yet) the run goes on without the lock: there is
// nothing for two runs to share until the folder is made.
std::optional<FolderLock> lock_game_folder(const fs::path& folder) {
  SystemResult<FolderLock> lock = FolderLock::acquire(folder, FolderLock::Wait::until_free);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// Removes a listed file. Errors are ignored, and a folder is never removed: only files and links.
void delete_listed(const fs::path& game_folder, const std::string& entry) {
  if (!is_usable_manifest_path(entry)) return;
  const fs::path doomed = game_folder / entry;
  struct stat status;
  if (!path_exists(doomed) || ::lstat(doomed.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
    return;
  }
  ::unlink(doomed.c_str());
}

}  // namespace

Result<std::uint32_t> apply_updates(const EventSink& events) {
  const Manifest manifest = TRY(fetch_manifest());
  const fs::path game_folder = TRY(eq_dir());
  // One client for the whole call, so that every download reuses its connection.
  Result<http::Client> client =
      http::Client::create(settings::download_client_options(settings::patch_file_time_limit()));
  if (!client) return fail("client: " + client.error().message);

  // Held to the end of the call; a second run waits here and then finds the files in place.
  const std::optional<FolderLock> lock = lock_game_folder(game_folder);
  for (const std::string& entry : manifest.delete_paths) delete_listed(game_folder, entry);

  // Selected after the deletions, so that a file both deleted and listed is downloaded again.
  DigestCache digests = DigestCache::open(game_folder);
  const std::vector<ManifestFile> selected =
      select_out_of_date(game_folder, manifest.files, digests, DigestUse::trust_cache);
  PatchProgress progress{.stage = "downloading"};
  progress.files_total = static_cast<std::uint32_t>(selected.size());
  for (const ManifestFile& file : selected) progress.bytes_total += file.size;
  if (std::optional<std::string> shortfall =
          check_free_space(game_folder, space_needed(game_folder, selected))) {
    return fail(*shortfall);
  }

  for (const ManifestFile& file : selected) {
    progress.current_file = file.path;
    emit_patch(events, progress);
    TRY_STATUS(download_file(*client, game_folder, manifest.patch_url_base, file));
    digests.record_in_place(game_folder, file.path, file.sha256);
    progress.files_done += 1;
    progress.bytes_done += file.size;
    emit_patch(events, progress);
  }
  progress.stage = "done";
  progress.current_file.clear();
  emit_patch(events, progress);
  return progress.files_total;
}

}  // namespace skarnwold
