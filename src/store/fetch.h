#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"
#include "store/index.h"
#include "store/release.h"

// Where the launcher gets the objects of the signed store: from the patch host and its mirrors over
// HTTPS, and the current index from the copy kept in the data folder when it is the one the
// release names.
namespace skarnwold::store {

// Objects fetched from `addresses` (base addresses ending in "/") in order: the first address that
// has the object serves it. An answer of 404 or 410 means that address does not have it; any other
// failure moves on to the next address, and when none serves the object, the first failure is the
// error, in the player's words ("The patch server could not be reached. …") with its details.
// Nothing when every address answered that it does not have it. `options` gives the CA bundle,
// the time limit, the cancel flag and the shared connections; the limit of each object caps its
// body.
ObjectSource host_source(http::ClientOptions options, std::vector<std::string> addresses);

// `source`, with the indexes it serves kept in `folder`: an index is looked for there first and
// used when its bytes still have the digest its name gives; one fetched is kept there once its
// digest is right, in place of any other. A launch check whose release names the index already
// held then fetches nothing but the release document. Failing to keep an index costs only the
// next fetch.
ObjectSource with_held_index(ObjectSource source, std::filesystem::path folder);

// An index kept by with_held_index, and the digest its object has.
struct HeldIndex {
  std::string sha256;
  Index index;
};

// The index kept in `folder` (by with_held_index), read from the disk alone: nothing when there is
// none, or when its bytes no longer have the digest its name gives or cannot be read as an index.
std::optional<HeldIndex> read_held_index(const std::filesystem::path& folder);

}  // namespace skarnwold::store
