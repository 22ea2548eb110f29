#include "store/current.h"

#include <chrono>

#include "base/minisign.h"
#include "outside/downloads.h"
#include "outside/settings.h"
#include "paths/paths.h"
#include "store/fetch.h"

namespace skarnwold::store {
namespace fs = std::filesystem;

Result<GameFileSource> game_file_source(const http::ClientOptions& options,
                                        const IndexKnown& known) {
  const std::string key_setting = settings::patch_pubkey();
  if (key_setting.empty()) return GameFileSource{};
  Result<minisign::PublicKey> key = minisign::decode_update_key(key_setting);
  if (!key) return fail("patch key: ", key.error());
  const fs::path data = TRY(data_dir());
  http::ClientOptions object_options = options;
  object_options.total_timeout = settings::manifest_time_limit();
  object_options.ca_bundle = settings::ca_bundle();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const ObjectSource source = with_held_index(
      host_source(object_options, settings::patch_addresses()), data / "patch-index");
  return GameFileSource{
      .release = TRY(check_release(source, *key, now, data / accepted_releases_file, known))};
}

Result<fs::path> chunk_staging_folder() {
  return TRY(data_dir()) / "patch-chunks";
}

}  // namespace skarnwold::store
