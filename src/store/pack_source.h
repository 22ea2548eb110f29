#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "net/http.h"
#include "store/index.h"
#include "store/release.h"

// Where a mod pack's files come from on a build with the patch key: the index that the signed
// release names under the pack's key, and the chunks that index names. Decided here, beside the
// game files' own source, so that a pack is never taken from anything the operator did not sign.
namespace skarnwold::store {

struct PackOffer {
  // The version of the release that offers it.
  std::uint64_t release = 0;
  // The pack's index as the release names it; nothing when the release offers no pack of the key.
  std::optional<IndexReference> reference;
  // The index's content, proven against the reference, and its object as stored (empty without
  // one).
  Index index;
  std::string index_object;
};

// Nothing for a build without a patch key, whose packs come as archives. With one: the patch
// host's current release, checked and accepted as game_file_source checks it (the client's own
// index is neither fetched nor read: a pack does not need it), and the pack's index, asked of the
// host and its mirrors in turn (kept in the data folder's "pack-index/KEY" folder) and proven with
// read_index_object against the signed reference. Fails as game_file_source does, with "not a pack
// key: KEY", and with "The patch server's release N names an index of this pack that it does not
// have. …" when no address has it.
Result<std::optional<PackOffer>> pack_offer(const http::ClientOptions& options,
                                            std::string_view key);

// The whole size of the pack's files as named by the pack's index last fetched (kept in
// "pack-index/KEY"); nothing when none is kept or it no longer proves its name.
std::optional<std::uint64_t> held_pack_size(std::string_view key);

// Where a pack's fetched chunks wait for their files: the data folder's "pack-chunks/KEY" (not
// made). One folder per pack, apart from the game files' own, since a pack's download may run
// beside a patch or another pack's, and each call that ends well empties its folder.
Result<std::filesystem::path> pack_staging_folder(std::string_view key);

}  // namespace skarnwold::store
