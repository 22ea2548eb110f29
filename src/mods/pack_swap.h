#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/beneath.h"
#include "base/result.h"

// The last steps of every pack install, whatever brought its files: the fresh folder beside the
// pack (where the new pack is written) takes what the old one holds and the new one does not, is
// marked installed, and is exchanged with the old folder in one rename, so that a crash at any
// point leaves the old pack or the new one, never a mix.
namespace skarnwold {

// The fresh folder's path below the game folder: "_mods/.KEY.new". Derived from the whole key, so
// no two packs share one; the leading dot keeps it out of the catalogue's names.
std::filesystem::path fresh_pack_path(std::string_view key);

// Gives the fresh pack what the old one holds and it does not (files the player added, files of
// an earlier version), as the unpacking over the old folder used to keep them. Files get a second
// name (a hard link), so the old folder stays whole until the swap; folders present on both sides
// are merged; a link is copied and kept only when it stays inside the fresh pack. The old pack's
// marker and archive leftovers are not carried.
void carry_over(const BeneathFolder& old_pack, const BeneathFolder& fresh,
                const std::filesystem::path& folder);

// Writes the marker (holding `marker`) into `fresh` and exchanges `fresh` with `pack` (both below
// `game`), then removes the old pack now at the fresh name. On failure the fresh folder goes and
// the old pack stays: "mark installed: " or "replace pack: " and the system's text.
Status swap_in_fresh_pack(const BeneathFolder& game, const std::filesystem::path& fresh,
                          const std::filesystem::path& pack, std::string_view marker);

}  // namespace skarnwold
