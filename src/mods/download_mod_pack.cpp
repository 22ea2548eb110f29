#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "base/beneath.h"
#include "base/files.h"
#include "base/folder_lock.h"
#include "base/tar_archive.h"
#include "base/text.h"
#include "mods/mod_packs.h"
#include "mods/pack_swap.h"
#include "mods/store_pack.h"
#include "net/download.h"
#include "net/failure_text.h"
#include "net/http.h"
#include "net/published_digest.h"
#include "outside/downloads.h"
#include "outside/host_layout.h"
#include "outside/settings.h"
#include "paths/paths.h"
#include "store/pack_source.h"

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

// The pack from its archive on the patch host (a build without the patch key): downloaded into the
// pack's folder, checked against the digest the host publishes when it publishes one, unpacked
// into the fresh folder and swapped in.
Status install_pack_from_archive(const ModPack& pack, const std::string& url,
                                 const fs::path& game_folder, const BeneathFolder& game,
                                 const EventSink& events, const http::ClientOptions& options) {
  const std::string_view key = pack.key;
  const fs::path folder = pack_folder(game_folder, pack.key);
  const fs::path relative = fs::path(mods_folder_name) / pack.key;
  (void)game.unlink(relative / pack_marker_name);

  Result<http::Client> client = http::Client::create(options);
  if (!client) return fail("client: ", client.error());

  // A host that publishes no digest gets the pack unpacked as before, checked by gzip's CRC-32
  // and the tar reader as it is unpacked.
  Result<std::optional<std::string>> published = fetch_published_digest(
      options,
      settings::patch_base_url() + host_layout::archive_digest(host_layout::mod_pack_archive(key)),
      pack.label);
  if (!published && is_cancelled(options.cancel)) return fail(std::string(download_cancelled_text));
  if (!published) return fail(std::move(published).error());
  const fs::path archive_path = folder / pack_archive_name;
  TRY_STATUS(download_archive(*client, url, *published, game_folder, archive_path, key, pack.label,
                              events));
  emit_progress(events, key, "extracting", 0, 0);

  // Only the unpacking and the swap write where other commands write; the download before them
  // runs beside a save or a patch.
  const FolderLock game_lock = TRY(lock_game_folder());
  // The new pack is unpacked into a fresh folder beside the old one and exchanged with it in one
  // rename, so that a crash at any point leaves the old pack or the new one, never a mix. A
  // leftover of an earlier crash goes first.
  const fs::path fresh = fresh_pack_path(pack.key);
  (void)game.remove_all(fresh);
  if (SystemResult<void> made = game.make_folder(fresh); !made) {
    return fail_system("extract: ", made.error());
  }
  {
    Result<TarGzArchive> archive = TarGzArchive::open(archive_path);
    if (!archive) {
      (void)game.remove_all(fresh);
      return fail("open archive: ", archive.error());
    }
    if (Status extracted = archive->extract_to(game_folder / fresh); !extracted) {
      (void)game.remove_all(fresh);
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
  return swap_in_fresh_pack(game, fresh, relative, "ok");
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

  http::ClientOptions options = settings::download_client_options(settings::mod_pack_time_limit());
  options.cancel = cancel;
  // The store's objects, the release document's to the last chunk's, share their connections.
  Result<http::Share> share = http::Share::create();
  if (!share) return fail("client: ", share.error());
  http::ClientOptions store_options = options;
  store_options.share = &*share;

  emit_progress(events, key, "connecting", 0, 0);
  // A build with the patch key takes the pack from the signed store and from nowhere else: no
  // archive or digest of the host is asked for, whatever it answers.
  Result<std::optional<store::PackOffer>> offer = store::pack_offer(store_options, pack->key);
  if (!offer && is_cancelled(cancel)) return fail(std::string(download_cancelled_text));
  if (!offer) return fail(std::move(offer).error());
  if (*offer) {
    TRY_STATUS(install_pack_from_store(*pack, **offer, game_folder, *game, events, store_options));
  } else {
    TRY_STATUS(install_pack_from_archive(*pack, *url, game_folder, *game, events, options));
  }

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
