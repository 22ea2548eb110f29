#include "store/current.h"

#include <chrono>

#include "base/minisign.h"
#include "outside/downloads.h"
#include "outside/settings.h"
#include "paths/paths.h"
#include "store/fetch.h"

namespace skarnwold::store {
namespace fs = std::filesystem;

Result<std::optional<CheckedRelease>> current_release(const http::ClientOptions& options,
                                                      const IndexKnown& known) {
  const std::string key_setting = settings::patch_pubkey();
  if (key_setting.empty()) return std::nullopt;
  Result<minisign::PublicKey> key = minisign::decode_update_key(key_setting);
  if (!key) return fail("patch key: " + key.error().message);
  const fs::path data = TRY(data_dir());
  http::ClientOptions object_options = options;
  object_options.total_timeout = settings::manifest_time_limit();
  object_options.ca_bundle = settings::ca_bundle();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::vector<std::string> addresses = settings::patch_addresses();
  for (std::size_t first = 0;; ++first) {
    const ObjectSource source = with_held_index(
        host_source(object_options,
                    {addresses.begin() + static_cast<std::ptrdiff_t>(first), addresses.end()}),
        data / "patch-index");
    Result<std::optional<CheckedRelease>> checked =
        check_release(source, *key, now, data / accepted_releases_file, known);
    // A cache in front of one address may still hold the release document from before the last
    // publish: the addresses after it may offer the release already accepted.
    if (!checked && first + 1 < addresses.size() &&
        checked.error().message.starts_with(older_release_lead)) {
      continue;
    }
    return checked;
  }
}

Result<fs::path> chunk_staging_folder() {
  return TRY(data_dir()) / "patch-chunks";
}

}  // namespace skarnwold::store
