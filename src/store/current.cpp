/*
 * Binds the signed store to this build's settings and the data folder. The key setting decides
 * whether the store is used at all; if it is, the release is checked through an object source that
 * puts a local copy of the index in front of the patch addresses. held_index() reads that same
 * folder without the network, so both must go on sharing one folder name.
 */
#include "store/current.h"

#include <chrono>

#include "base/minisign.h"
#include "outside/downloads.h"
#include "outside/settings.h"
#include "paths/paths.h"
#include "store/fetch.h"
#include "store/pack_updates.h"

namespace skarnwold::store {
namespace fs = std::filesystem;

namespace {

// The data folder's folder of the index the last fetch kept.
constexpr char held_index_folder[] = "patch-index";

}  // namespace

Result<GameFileSource> game_file_source(const http::ClientOptions& options,
                                        const IndexKnown& known) {
  const std::string key_setting = settings::patch_pubkey();
  if (key_setting.empty()) return GameFileSource{};
  Result<minisign::PublicKey> key = minisign::decode_update_key(key_setting);
  // A key that is set but cannot be decoded is a failure, unlike an empty one, so such a build
  // does not fall back to the manifest.
  if (!key) return fail("patch key: ", key.error());
  const fs::path data = TRY(data_dir());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const ObjectSource source = store_objects(options, data / held_index_folder);
  CheckedRelease checked =
      TRY(check_release(source, *key, now, data / accepted_releases_file, known));
  // Every check tells the pack list what the release changes in the packs installed from it.
  note_pack_updates(options, checked.release);
  return GameFileSource{.release = std::move(checked)};
}

ObjectSource store_objects(const http::ClientOptions& options, const fs::path& held_indexes) {
  http::ClientOptions object_options = options;
  // Only the time limit and the CA bundle are replaced; the copy keeps the caller's other options.
  object_options.total_timeout = settings::manifest_time_limit();
  object_options.ca_bundle = settings::ca_bundle();
  return with_held_index(host_source(object_options, settings::patch_addresses()), held_indexes);
}

std::optional<HeldIndex> held_index() {
  const Result<fs::path> data = data_dir();
  // The error is dropped here and reads as no index held.
  if (!data) return std::nullopt;
  return read_held_index(*data / held_index_folder);
}

Result<fs::path> chunk_staging_folder() {
  return TRY(data_dir()) / "patch-chunks";
}

}  // namespace skarnwold::store
