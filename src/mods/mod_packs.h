#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "records/events.h"
#include "records/records.h"

// The fixed catalogue of mod packs, the pack folders under "_mods" in the game folder, and the
// download of a pack from the patch host.
namespace skarnwold {

inline constexpr const char* pack_marker_name = ".installed";
inline constexpr const char* pack_archive_name = "__pack.tar.gz";

struct ModPack {
  std::string_view key;
  std::string_view label;
  // Whether the patch host offers the pack (at host_layout::mod_pack_archive(key)).
  bool downloadable = false;
};

// The five packs, in the order the page shows them. The first three are the toggles of the mod
// state.
std::span<const ModPack> mod_pack_catalogue();

// The catalogue entry with exactly this key, or nullptr.
const ModPack* find_mod_pack(std::string_view key);

// The pack's full download address, or nothing when it has none.
std::optional<std::string> mod_pack_url(const ModPack& pack);

// The game folder + "_mods" + key.
std::filesystem::path pack_folder(const std::filesystem::path& game_folder, std::string_view key);

// True when the marker exists in the folder (links followed), or when the folder holds any entry
// that is not a download leftover ("__pack.bin", names ending in ".tar.gz" or ".zip") and whose
// name is UTF-8. A folder that cannot be listed is not installed.
bool is_pack_installed(const std::filesystem::path& folder);

// The sizes of all regular files below the folder, at any depth. Symbolic links add nothing and
// are not followed; folders that cannot be listed and entries that cannot be read add nothing.
std::uint64_t dir_size(const std::filesystem::path& folder);

// Command: one ModPackInfo per catalogue entry, in order, read from the disk as it is; nothing is
// created. Fails only with the game folder's error text.
Result<std::vector<ModPackInfo>> get_mod_packs();

// Command: downloads the pack's archive from the patch host into its pack folder, unpacks it
// there, marks the pack installed and returns its ModPackInfo, sending "mod-pack-progress"
// events on the way ("connecting", "downloading", "extracting", "done"). A build with the patch
// key takes the pack from the signed store instead, and from nothing else (install_pack_from_store
// in store_pack.h: no "extracting", and a stop keeps what arrived for the next call). A second
// download of a pack whose download is still running, in this process or another, fails at once
// with "a download of this pack is already running". Every other error text is the step's label and
// the underlying text ("server returned 404 Not Found", "extract: truncated gzip input", ...).
// When `cancel` is set during the download, the call fails with download_cancelled_text and the
// archive's part stays for the next call to resume; unpacking, once begun, is not stopped.
Result<ModPackInfo> download_mod_pack(std::string_view key, const EventSink& events,
                                      const CancelFlag* cancel = nullptr);

// Command: removes a pack under the game folder's lock: its links in the game folder go (as when
// it is switched off), a toggle pack's switch is saved off, and its folder goes with everything in
// it (a kept part of a download included). A pack that is not there is no failure. Fails with
// "unknown mod pack: KEY", with "LABEL is downloading; cancel its download before you remove it."
// while a download of it runs, with the game or data folder's error, apply_pack's error,
// "write state: " or "remove pack: " and the system's text.
Status remove_mod_pack(std::string_view key);

}  // namespace skarnwold
