#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "net/http.h"
#include "store/fetch.h"
#include "store/release.h"

// Where the game files come from, decided here once for every part of the launcher that reads or
// writes them (the update check, the update, the client install, the repair), from the build
// alone: a build with a patch key takes them from the signed store and from nowhere else; a build
// without one takes them from the manifest and the client archive.
namespace skarnwold::store {

struct GameFileSource {
  // The signed store's current release, checked; nothing for a build without a patch key, whose
  // game files come from the manifest and the client archive.
  std::optional<CheckedRelease> release;
};

// The source of the game files. Without a patch key: the manifest, and nothing is asked of the
// host here. With one: the patch host's current signed release, checked (check_release) against
// the key at the present time, or the failure; never the manifest, the client archive or a
// published digest, whatever the host answers (a host whose every address says it has no release
// document fails with no_signed_release_text). The objects come from the patch host and its
// mirrors, each asked of the next address when one fails or sends it damaged; the index is kept
// in the data folder's "patch-index" folder, and the highest release accepted in its
// accepted_releases_file. `options` gives the client's cancel flag and shared connections;
// `known` as check_release takes it.
Result<GameFileSource> game_file_source(const http::ClientOptions& options,
                                        const IndexKnown& known = nullptr);

// The signed store's objects as game_file_source asks for them: from the patch host and its
// mirrors in order, with the build's CA bundle and the time limit of a small document, and an index
// kept in `held_indexes` (with_held_index). `options` gives the cancel flag and shared connections.
ObjectSource store_objects(const http::ClientOptions& options,
                           const std::filesystem::path& held_indexes);

// The index that the last fetch kept in the data folder (see game_file_source), read from the disk
// alone, so that the game folder can be looked at against it while the release document is on its
// way: it is the current release's index whenever the release names its digest. Nothing when the
// data folder holds none that proves its digest.
std::optional<HeldIndex> held_index();

// Where fetched chunks wait for their files: the data folder's "patch-chunks" folder (not made).
Result<std::filesystem::path> chunk_staging_folder();

}  // namespace skarnwold::store
