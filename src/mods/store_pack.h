#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/beneath.h"
#include "base/result.h"
#include "mods/mod_packs.h"
#include "net/http.h"
#include "records/events.h"
#include "store/pack_source.h"

// A mod pack installed from the signed store's chunks, on a build with the patch key.
namespace skarnwold {

// What the marker of a pack installed from the store holds: the release it came from and its
// index. A pack unpacked from an archive has a marker without them.
struct StorePackMarker {
  std::uint64_t release = 0;
  std::string index_sha256;
};

// The marker's text: {"release": N, "index": DIGEST}.
std::string store_pack_marker_text(const StorePackMarker& marker);

// The marker of the pack in `folder` when the pack came from the store; nothing otherwise (no
// marker, an archive's, or one that cannot be read).
std::optional<StorePackMarker> read_store_pack_marker(const std::filesystem::path& folder);

// Installs `pack` as `offer` gives it, into the fresh folder beside the pack (fresh_pack_path)
// beneath `game`, and swaps it in (swap_in_fresh_pack, with the store's marker). Every file is
// written from its chunks (store::patch_files): the pack's old folder serves the chunks it holds
// (each of its files gets a second name in the fresh folder at the same path, which the writer
// replaces rather than changes), so an update fetches only what changed; the rest come from the
// host and its mirrors, each proven against its digest. A stop (download_cancelled_text) or a
// failure leaves the fresh folder and the fetched chunks for the next call, which continues from
// them. The swap happens under the game folder's lock, and the fresh folder then holds only the
// index's files and what carry_over gives it. Sends "mod-pack-progress" events ("downloading"
// with the bytes fetched and to fetch, "waiting" before a retry). Fails with the player's
// sentence when the release offers no such pack, with patch_files' errors led by "LABEL could
// not be downloaded", and with the swap's.
Status install_pack_from_store(const ModPack& pack, const store::PackOffer& offer,
                               const std::filesystem::path& game_folder, const BeneathFolder& game,
                               const EventSink& events, const http::ClientOptions& options);

}  // namespace skarnwold
