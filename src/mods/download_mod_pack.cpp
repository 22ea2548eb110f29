#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/beneath.h"
#include "base/download.h"
#include "base/failure_text.h"
#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/folder_lock.h"
#include "base/http.h"
#include "base/published_digest.h"
#include "base/tar_archive.h"
#include "base/text.h"
#include "mods/mod_packs.h"
#include "outside/downloads.h"
#include "outside/host_layout.h"
#include "outside/settings.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// At most one "downloading" event per this many bytes received, so that a fast download does not
// flood the page.
constexpr std::uint64_t progress_step = 256 * 1024;

// The archive's download, worded for the pack's events and errors (which name the pack by its
// label, as the pack list shows it), checked against `sha256` when the host publishes one. An
// archive that differs is removed with its resume record, so that Retry fetches it whole rather
// than finding it complete again.
Status download_archive(http::Client& client, const std::string& url,
                        const std::optional<std::string>& sha256, const fs::path& game_folder,
                        const fs::path& archive, std::string_view key, std::string_view label,
                        const EventSink& events) {
  std::uint64_t total = 0;
  // What the page last heard, for the events of a wait before a retry.
  std::pair<std::uint64_t, std::uint64_t> so_far{0, 0};
  const auto downloaded = download_to_file(
      client, {.url = url,
               .root = game_folder,
               .file = archive,
               .sha256 = sha256,
               .keep_for_next_call = true,
               .on_progress =
                   [&](std::uint64_t received, std::uint64_t announced) {
                     so_far = {received, announced};
                     emit_progress(events, key, "downloading", received, announced);
                   },
               .progress_step = progress_step,
               .on_retry_wait =
                   [&](const RetryWait& wait) {
                     emit_waiting(events, "mod-pack-progress",
                                  Json(DownloadProgress{
                                      .key = std::string(key),
                                      .received = so_far.first,
                                      .total = so_far.second,
                                      .percent = download_percent(so_far.first, so_far.second)}),
                                  wait.wait, wait.attempt, retry_reason(failure_kind(wait.cause)));
                   },
               .retry = settings::download_retry_policy()});
  if (!downloaded && downloaded.error().failure == DownloadFailure::digest) {
    discard_download(archive, game_folder);
    return fail(digest_mismatch_text(std::string(label), *sha256, downloaded.error().sha256),
                FailureKind::damaged);
  }
  if (!downloaded) {
    const DownloadError& error = downloaded.error();
    return fail(worded_failure(failure_kind(error),
                               {.lead = std::string(label) + " could not be downloaded"},
                               download_error_text(error, {.status = "server returned ",
                                                           .open_file = "create archive file: ",
                                                           .write_file = "write chunk: "}),
                               error.status));
  }
  total = downloaded->announced;
  emit_progress(events, key, "downloading", downloaded->size, std::max(total, downloaded->size));
  return {};
}

// Gives the fresh pack what the old one holds and the archive does not (files the player added,
// files of an earlier version), as the unpacking over the old folder used to keep them. Files get
// a second name (a hard link), so the old folder stays whole until the swap; folders present on
// both sides are merged; a link is copied and kept only when it stays inside the fresh pack.
void carry_over(const BeneathFolder& old_pack, const BeneathFolder& fresh, const fs::path& folder) {
  SystemResult<FileDescriptor> listing_descriptor =
      old_pack.open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!listing_descriptor) return;
  SystemResult<FileDescriptor> target = fresh.open(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!target) return;
  DIR* listing = ::fdopendir(::dup(listing_descriptor->get()));
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (folder.empty() && (name == pack_marker_name || name == pack_archive_name ||
                           fs::path(name) == resume_file_for(pack_archive_name))) {
      continue;
    }
    names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const fs::path relative = folder / name;
    const SystemResult<struct stat> old_status = old_pack.status(relative);
    if (!old_status) continue;
    const SystemResult<struct stat> new_status = fresh.status(relative);
    if (new_status) {
      if (S_ISDIR(old_status->st_mode) && S_ISDIR(new_status->st_mode)) {
        carry_over(old_pack, fresh, relative);
      }
      continue;
    }
    if (S_ISREG(old_status->st_mode)) {
      (void)::linkat(listing_descriptor->get(), name.c_str(), target->get(), name.c_str(), 0);
    } else if (S_ISDIR(old_status->st_mode)) {
      if (fresh.make_folder(relative)) carry_over(old_pack, fresh, relative);
    } else if (S_ISLNK(old_status->st_mode)) {
      char text[4096];
      const ssize_t length =
          ::readlinkat(listing_descriptor->get(), name.c_str(), text, sizeof text);
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) continue;
      if (!fresh.symlink(std::string_view(text, static_cast<std::size_t>(length)), relative)) {
        continue;
      }
      if (!fresh.stays_beneath(relative)) (void)fresh.unlink(relative);
    }
  }
}

}  // namespace

Result<ModPackInfo> download_mod_pack(std::string_view key, const EventSink& events,
                                      const CancelFlag* cancel) {
  const ModPack* pack = find_mod_pack(key);
  if (pack == nullptr) return fail("unknown mod pack: " + std::string(key));
  const std::optional<std::string> url = mod_pack_url(*pack);
  if (!url) return fail("this pack has no download URL configured yet");

  const fs::path game_folder = TRY(eq_dir());
  const fs::path folder = pack_folder(game_folder, pack->key);
  if (Status created = create_folders(game_folder); !created) {
    return fail("create pack dir: ", created.error());
  }
  // Every later write of the pack resolves beneath the game folder: no link on disk, placed by an
  // earlier pack or anyone else, can carry the folder, the marker, the archive or an entry
  // outside it.
  const SystemResult<BeneathFolder> game = BeneathFolder::open(game_folder);
  if (!game) return fail_system("create pack dir: ", game.error());
  const fs::path relative = fs::path(mods_folder_name) / pack->key;
  if (SystemResult<void> made = game->make_folders(relative); !made) {
    return fail_system("create pack dir: ", made.error());
  }
  // Held until the pack is unpacked and marked: a second download of the same pack would write
  // the same archive.
  const SystemResult<FolderLock> lock = FolderLock::acquire(folder, FolderLock::Wait::never);
  if (!lock && lock.error() == EWOULDBLOCK)
    return fail("a download of this pack is already running");
  if (!lock) return fail_system("lock pack dir: ", lock.error());
  (void)game->unlink(relative / pack_marker_name);

  http::ClientOptions options = settings::download_client_options(settings::mod_pack_time_limit());
  options.cancel = cancel;
  Result<http::Client> client = http::Client::create(options);
  if (!client) return fail("client: ", client.error());

  emit_progress(events, key, "connecting", 0, 0);
  // A host that publishes no digest gets the pack unpacked as before, checked by gzip's CRC-32
  // and the tar reader as it is unpacked.
  Result<std::optional<std::string>> published = fetch_published_digest(
      options,
      settings::patch_base_url() + host_layout::archive_digest(host_layout::mod_pack_archive(key)),
      pack->label);
  if (!published && is_cancelled(cancel)) return fail(std::string(download_cancelled_text));
  if (!published) return fail(published.error().message);
  const fs::path archive_path = folder / pack_archive_name;
  TRY_STATUS(download_archive(*client, *url, *published, game_folder, archive_path, key,
                              pack->label, events));
  emit_progress(events, key, "extracting", 0, 0);

  // Only the unpacking and the swap write where other commands write; the download before them
  // runs beside a save or a patch.
  const FolderLock game_lock = TRY(lock_game_folder());
  // The new pack is unpacked into a fresh folder beside the old one and exchanged with it in one
  // rename, so that a crash at any point leaves the old pack or the new one, never a mix. A
  // leftover of an earlier crash goes first.
  const fs::path fresh = fs::path(mods_folder_name) / ("." + std::string(pack->key) + ".new");
  (void)game->remove_all(fresh);
  if (SystemResult<void> made = game->make_folder(fresh); !made) {
    return fail_system("extract: ", made.error());
  }
  {
    Result<TarGzArchive> archive = TarGzArchive::open(archive_path);
    if (!archive) {
      (void)game->remove_all(fresh);
      return fail("open archive: ", archive.error());
    }
    if (Status extracted = archive->extract_to(game_folder / fresh); !extracted) {
      (void)game->remove_all(fresh);
      // An archive that cannot be unpacked, and that no published digest proved, may be
      // damaged: keeping it would have the next call find it complete and fail the same way
      // forever. A proven archive, or any on a full disk, is not at fault and stays.
      if (!published->has_value() && extracted.error().kind != FailureKind::disk_full) {
        discard_download(archive_path, game_folder);
      }
      return fail("extract: ", extracted.error());
    }
  }

  {
    const SystemResult<BeneathFolder> old_pack = BeneathFolder::open(folder);
    const SystemResult<BeneathFolder> new_pack = BeneathFolder::open(game_folder / fresh);
    if (old_pack && new_pack) carry_over(*old_pack, *new_pack, fs::path());
  }

  SystemResult<FileDescriptor> marker =
      game->open(fresh / pack_marker_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  SystemResult<void> marked = marker ? marker->write_all("ok") : std::unexpected(marker.error());
  if (marked) marked = marker->close();
  if (!marked) {
    (void)game->remove_all(fresh);
    return fail_system("mark installed: ", marked.error());
  }
  if (SystemResult<void> swapped = game->rename(fresh, relative, RENAME_EXCHANGE); !swapped) {
    (void)game->remove_all(fresh);
    return fail_system("replace pack: ", swapped.error());
  }
  // The old pack, with the archive it was downloaded into, now sits at the fresh name.
  (void)game->remove_all(fresh);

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
