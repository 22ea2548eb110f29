#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http.h"
#include "store/index.h"
#include "store/release.h"

// What a newer release changes in the mod packs installed from the signed store. The data folder
// keeps the index of each pack as it was installed ("pack-installed/KEY/DIGEST.json.zst"), and
// every check of the host's release compares the pack's index there with the one the release
// names, recording the update and the bytes it would move ("pack-updates.json"), so that the pack
// list can offer it without asking the host itself.
namespace skarnwold::store {

struct PackUpdate {
  // The release that offers it, the index installed and the index offered.
  std::uint64_t release = 0;
  std::string installed_index;
  std::string index;
  // The stored bytes of the chunks the offered index holds and the installed one lacks: what the
  // update fetches at most, besides the index.
  std::uint64_t bytes = 0;
};

// Keeps `object`, the index object of the pack `key` just installed, in place of the one kept
// before. Failing to keep it costs only the offer of the next update: "keep pack index: " and the
// system's text.
Status remember_installed_pack(std::string_view key, std::string_view index_sha256,
                               std::string_view object);

// Forgets the pack's installed index and any update recorded for it (the pack was removed).
void forget_installed_pack(std::string_view key);

// For each pack kept as installed whose index `release` names differently: that index, asked of
// the host and its mirrors (kept in "pack-index/KEY", so it travels once) and proven against the
// release, compared with the installed one. Records an update for each such pack, and none for a
// pack the release names unchanged or not at all. A pack whose index cannot be had keeps no
// update; nothing here fails the caller.
void note_pack_updates(const http::ClientOptions& options, const Release& release);

// The update recorded for the pack installed with the index `installed_index`, if any.
std::optional<PackUpdate> recorded_pack_update(std::string_view key,
                                               std::string_view installed_index);

// The stored bytes of the distinct chunks of `offered` that `installed` lacks.
std::uint64_t update_bytes(const Index& installed, const Index& offered);

}  // namespace skarnwold::store
