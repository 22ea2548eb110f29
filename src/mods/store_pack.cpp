#include "mods/store_pack.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/folder_lock.h"
#include "base/json.h"
#include "base/text.h"
#include "mods/pack_swap.h"
#include "net/download.h"
#include "net/failure_text.h"
#include "outside/downloads.h"
#include "paths/paths.h"
#include "store/pack_updates.h"
#include "store/patch_files.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// The player's words for a release that names no pack of the key: nothing is wrong on this
// computer, the server has simply not published the pack into its store yet.
std::string not_offered_text(const ModPack& pack, std::uint64_t release) {
  return std::string(pack.label) +
         " is not offered by the patch server yet. The server's team may still be preparing it: "
         "try again after the server's next update, and tell them if it lasts." +
         std::string(details_marker) + "release " + std::to_string(release) + " names no pack \"" +
         std::string(pack.key) + "\"";
}

// Gives every file of the index that the fresh folder lacks the old pack's file of the same path
// as a second name, so that the writer finds the old version's chunks there. Only regular files
// that lie inside the old pack are taken; anything that cannot be linked is fetched instead.
void lend_old_files(const BeneathFolder& game, const fs::path& fresh, const fs::path& pack,
                    const store::Index& index) {
  SystemResult<BeneathFolder> old_pack = BeneathFolder::open(game.path() / pack);
  if (!old_pack) return;
  for (const store::IndexFile& file : index.files) {
    if (game.status(fresh / file.path) || !old_pack->stays_beneath(file.path)) continue;
    const SystemResult<struct stat> old_status = old_pack->status(file.path);
    if (!old_status || !S_ISREG(old_status->st_mode)) continue;
    const fs::path parent = fs::path(file.path).parent_path();
    if (!parent.empty() && !game.make_folders(fresh / parent)) continue;
    (void)game.hard_link(pack / file.path, fresh / file.path);
  }
}

// Removes from the fresh folder everything that is not a file of the index or a folder above one:
// what an earlier call left of another release. What the player keeps in the old pack comes back
// with carry_over.
void keep_only_indexed(const BeneathFolder& game, const fs::path& fresh,
                       const store::Index& index) {
  std::set<std::string> files;
  std::set<std::string> folders;
  for (const store::IndexFile& file : index.files) {
    files.insert(file.path);
    for (fs::path folder = fs::path(file.path).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      folders.insert(folder.generic_string());
    }
  }
  const fs::path root = game.path() / fresh;
  std::vector<fs::path> strays;
  std::error_code error;
  for (fs::recursive_directory_iterator walk(root, error), end; !error && walk != end;
       walk.increment(error)) {
    // Lexical, never resolved: a link in the folder names itself, not where it points.
    const std::string relative = walk->path().lexically_relative(root).generic_string();
    const bool folder = walk->is_directory(error) && !walk->is_symlink(error);
    if (folder ? folders.contains(relative) : files.contains(relative)) continue;
    strays.push_back(relative);
    if (folder) walk.disable_recursion_pending();
  }
  for (const fs::path& stray : strays) (void)game.remove_all(fresh / stray);
}

}  // namespace

std::string store_pack_marker_text(const StorePackMarker& marker) {
  return Json{{"release", marker.release}, {"index", marker.index_sha256}}.dump();
}

std::optional<StorePackMarker> read_store_pack_marker(const fs::path& folder) {
  Result<std::string> text = read_file(folder / pack_marker_name);
  if (!text) return std::nullopt;
  Result<Json> json = parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const Json* release = find_member(*json, "release");
  const Json* index = find_member(*json, "index");
  if (release == nullptr || !release->is_number_unsigned() || index == nullptr ||
      !index->is_string()) {
    return std::nullopt;
  }
  return StorePackMarker{.release = release->get<std::uint64_t>(),
                         .index_sha256 = index->get<std::string>()};
}

Status install_pack_from_store(const ModPack& pack, const store::PackOffer& offer,
                               const fs::path& game_folder, const BeneathFolder& game,
                               const EventSink& events, const http::ClientOptions& options) {
  if (!offer.reference) return fail(not_offered_text(pack, offer.release));
  const fs::path relative = fs::path(mods_folder_name) / pack.key;
  const fs::path fresh = fresh_pack_path(pack.key);
  // What a stopped call wrote there stays: its files and parts are where this one continues.
  if (SystemResult<void> made = game.make_folders(fresh); !made) {
    return fail_system("create pack dir: ", made.error());
  }
  lend_old_files(game, fresh, relative, offer.index);

  const std::string key(pack.key);
  Result<store::ChunkPatchSummary> written = store::patch_files(
      offer.index.files,
      {.game_folder = game_folder / fresh,
       .staging = TRY(store::pack_staging_folder(pack.key)),
       .addresses = settings::patch_addresses(),
       .client_options = options,
       .retry = settings::download_retry_policy(),
       .lead = std::string(pack.label) + " could not be downloaded",
       .cancelled_text = std::string(download_cancelled_text),
       .on_progress =
           [&](const store::ChunkProgress& now) {
             emit_progress(events, key, "downloading", now.fetched, now.to_fetch);
           },
       .on_retry_wait =
           [&](const store::ChunkProgress& now, const RetryWait& wait) {
             emit_waiting(
                 events, "mod-pack-progress",
                 Json(DownloadProgress{.key = key,
                                       .received = now.fetched,
                                       .total = now.to_fetch,
                                       .percent = download_percent(now.fetched, now.to_fetch)}),
                 wait.wait, wait.attempt, retry_reason(failure_kind(wait.cause)));
           }});
  if (!written) return fail(std::move(written).error());

  // Only the swap writes where other commands write; the chunks before it arrive beside a save or
  // a patch.
  const FolderLock game_lock = TRY(lock_game_folder());
  keep_only_indexed(game, fresh, offer.index);
  {
    const SystemResult<BeneathFolder> old_pack = BeneathFolder::open(game_folder / relative);
    const SystemResult<BeneathFolder> new_pack = BeneathFolder::open(game_folder / fresh);
    if (old_pack && new_pack) carry_over(*old_pack, *new_pack, fs::path());
  }
  TRY_STATUS(swap_in_fresh_pack(
      game, fresh, relative,
      store_pack_marker_text({.release = offer.release, .index_sha256 = offer.reference->sha256})));
  // Kept so that a later check can tell what a newer release changes in the pack; failing to keep
  // it costs only that offer.
  (void)store::remember_installed_pack(pack.key, offer.reference->sha256, offer.index_object);
  return {};
}

}  // namespace skarnwold
