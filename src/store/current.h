#pragma once

#include <filesystem>
#include <optional>

#include "base/http.h"
#include "base/result.h"
#include "store/release.h"

// The signed store as this launcher's settings and data folder find it.
namespace skarnwold::store {

// The patch host's current signed release, checked (check_release) against the build's patch key
// at the present time. Nothing when the build has no patch key or the host offers no release
// document (it serves the manifest only). The objects come from the patch host and its mirrors;
// the index is kept in the data folder's "patch-index" folder, and the highest release accepted in
// its accepted_releases_file. When an address offers an older release than the one accepted (a
// cache that still holds the document from before a publish), the addresses after it are asked
// in turn; the refusal stands when none offers it. `options` gives the client's cancel flag and
// shared connections; `known` as check_release takes it.
Result<std::optional<CheckedRelease>> current_release(const http::ClientOptions& options,
                                                      const IndexKnown& known = nullptr);

// Where fetched chunks wait for their files: the data folder's "patch-chunks" folder (not made).
Result<std::filesystem::path> chunk_staging_folder();

}  // namespace skarnwold::store
