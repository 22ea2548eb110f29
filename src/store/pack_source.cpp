/*
 * Builds the offer of one mod pack from the accepted release, and answers two questions about a
 * pack from the data folder. pack_offer narrows down in steps: no release gives nothing, a release
 * without the key gives an offer with only its version, and a named pack gives the proven index as
 * well. Its object source works in the pack's "pack-index" folder, which held_pack_size later
 * reads without any network options.
 */
#include "store/pack_source.h"

#include <system_error>

#include "base/files.h"
#include "outside/host_layout.h"
#include "paths/paths.h"
#include "store/current.h"

namespace skarnwold::store {
namespace fs = std::filesystem;

Result<std::optional<PackOffer>> pack_offer(const http::ClientOptions& options,
                                            std::string_view key) {
  if (!is_pack_key(key)) return fail("not a pack key: " + std::string(key));
  // The release is checked and accepted whole; only the client's index is left out.
  const GameFileSource source = TRY(game_file_source(options, [](const Release&) { return true; }));
  if (!source.release) return std::nullopt;
  const Release& release = source.release->release;
  PackOffer offer{.release = release.version};
  const auto named = release.packs.find(std::string(key));
  if (named == release.packs.end()) return offer;
  offer.reference = named->second;

  const fs::path data = TRY(data_dir());
  const ObjectSource objects = store_objects(options, data / "pack-index" / key);
  // Filled by the check below as a side effect, so the object is parsed once, while it is being
  // proven. The dereference further down relies on that check having passed whenever bytes come
  // back.
  std::optional<Index> index;
  const ObjectCheck signed_index = [&](std::string_view bytes) -> Status {
    index = TRY(read_index_object(bytes, named->second.size, named->second.sha256));
    return {};
  };
  const FoundObject found = TRY(
      objects(host_layout::store_index(named->second.sha256), named->second.size, signed_index));
  if (!found.bytes) {
    return fail("The patch server's release " + std::to_string(release.version) +
                " names an index of this pack that it does not have. The server may be damaged "
                "or out of date.");
  }
  offer.index = std::move(*index);
  offer.index_object = std::move(*found.bytes);
  return offer;
}

std::optional<std::uint64_t> held_pack_size(std::string_view key) {
  if (!is_pack_key(key)) return std::nullopt;
  const Result<fs::path> data = data_dir();
  if (!data) return std::nullopt;
  std::error_code error;
  for (fs::directory_iterator entry(*data / "pack-index" / key, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // The digest is the name up to its first dot, so "DIGEST.json.zst" gives "DIGEST"; a name
    // without a dot is taken whole.
    const std::string digest = name.substr(0, name.find('.'));
    const Result<std::string> object = read_file(entry->path());
    if (!object || !is_digest(digest)) continue;
    // No release is at hand to state the size, so the object's own length is passed and the proof
    // rests on the digest in its name.
    const Result<Index> index = read_index_object(*object, object->size(), digest);
    if (!index) continue;
    std::uint64_t size = 0;
    for (const IndexFile& file : index->files) size += file.size;
    return size;
  }
  return std::nullopt;
}

Result<fs::path> pack_staging_folder(std::string_view key) {
  if (!is_pack_key(key)) return fail("not a pack key: " + std::string(key));
  return TRY(data_dir()) / "pack-chunks" / key;
}

}  // namespace skarnwold::store
