#include "mods/mod_packs.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "mods/pack_swap.h"
#include "mods/store_pack.h"
#include "net/download.h"
#include "net/resume_record.h"
#include "outside/host_layout.h"
#include "outside/settings.h"
#include "paths/paths.h"
#include "store/pack_source.h"
#include "store/pack_updates.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

constexpr std::array<ModPack, 5> catalogue{{
    {"old_models", "Classic Models", false},
    {"classic_spells", "Classic Spell Effects", false},
    {"takp_icons", "TAKP Buff Icons", false},
    {"swz_core", "SWZ Quality-of-Life", true},
    {"velmoor_ui", "Velmoor UI", true},
}};

// Names a download leaves behind; they alone do not make a pack installed.
bool is_download_leftover(std::string_view name) {
  // The archive's resume record stays beside a part that a failed or cancelled download kept.
  return name == "__pack.bin" || name.ends_with(".tar.gz") || name.ends_with(".zip") ||
         name == resume_file_for(pack_archive_name).filename().native();
}

}  // namespace

std::span<const ModPack> mod_pack_catalogue() {
  return catalogue;
}

const ModPack* find_mod_pack(std::string_view key) {
  for (const ModPack& pack : catalogue) {
    if (pack.key == key) return &pack;
  }
  return nullptr;
}

std::optional<std::string> mod_pack_url(const ModPack& pack) {
  if (!pack.downloadable) return std::nullopt;
  return settings::patch_base_url() + host_layout::mod_pack_archive(pack.key);
}

fs::path pack_folder(const fs::path& game_folder, std::string_view key) {
  return game_folder / mods_folder_name / key;
}

bool is_pack_installed(const fs::path& folder) {
  if (path_exists(folder / pack_marker_name)) return true;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return false;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return false;
    const std::string name = entries->path().filename().native();
    if (!is_valid_utf8(name) || is_download_leftover(name)) continue;
    return true;
  }
  return false;
}

std::uint64_t dir_size(const fs::path& folder) {
  std::uint64_t total = 0;
  // Folders still to visit; a list rather than recursion, so that a very deep tree cannot exhaust
  // the stack.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator entries(current, error);
    if (error) continue;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      if (error) break;
      struct stat details;
      if (::lstat(entries->path().c_str(), &details) != 0) continue;
      if (S_ISREG(details.st_mode)) {
        total += static_cast<std::uint64_t>(details.st_size);
      } else if (S_ISDIR(details.st_mode)) {
        pending.push_back(entries->path());
      }
    }
  }
  return total;
}

namespace {

// What a stopped download from the signed store wrote into the pack's fresh folder, and the pack's
// whole size by its index; nothing without both.
std::pair<std::uint64_t, std::uint64_t> kept_store_download(const fs::path& game_folder,
                                                            std::string_view key) {
  const fs::path fresh = game_folder / fresh_pack_path(key);
  if (!path_exists(fresh)) return {0, 0};
  const std::optional<std::uint64_t> total = store::held_pack_size(key);
  const std::uint64_t kept = dir_size(fresh);
  if (!total || *total == 0 || kept == 0) return {0, 0};
  return {std::min(kept, *total), *total};
}

// The part of the pack's archive that a stopped download left in its folder, and the whole length
// its resume record gives; nothing without both.
std::pair<std::uint64_t, std::uint64_t> kept_download(const fs::path& folder) {
  const fs::path archive = folder / pack_archive_name;
  std::error_code error;
  const std::uintmax_t part = fs::file_size(archive, error);
  if (error || part == 0) return {0, 0};
  DownloadDisk disk(folder);
  const FoundResumeRecord found = read_resume_record(disk, archive);
  if (!found.record || found.record->total == 0) return {0, 0};
  return {std::min<std::uint64_t>(part, found.record->total), found.record->total};
}

}  // namespace

Result<std::vector<ModPackInfo>> get_mod_packs() {
  const fs::path game_folder = TRY(eq_dir());
  std::vector<ModPackInfo> packs;
  for (const ModPack& pack : catalogue) {
    const fs::path folder = pack_folder(game_folder, pack.key);
    const bool installed = path_exists(folder) && is_pack_installed(folder);
    std::optional<std::string> url = mod_pack_url(pack);
    std::pair<std::uint64_t, std::uint64_t> kept = kept_download(folder);
    if (kept.second == 0 && !installed) kept = kept_store_download(game_folder, pack.key);
    // An update is offered only for the pack as it is installed: the marker names its index.
    std::optional<store::PackUpdate> update;
    if (installed) {
      if (const std::optional<StorePackMarker> marker = read_store_pack_marker(folder)) {
        update = store::recorded_pack_update(pack.key, marker->index_sha256);
      }
    }
    packs.push_back(ModPackInfo{.key = std::string(pack.key),
                                .label = std::string(pack.label),
                                .installed = installed,
                                .downloadable = url.has_value(),
                                .url = std::move(url),
                                .bytes = installed ? dir_size(folder) : 0,
                                .download_kept = kept.first,
                                .download_total = kept.second,
                                .update_offered = update.has_value(),
                                .update_bytes = update ? update->bytes : 0});
  }
  return packs;
}

}  // namespace skarnwold
