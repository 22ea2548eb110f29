#include "base/failure_text.h"
#include "base/http.h"
#include "outside/host_layout.h"
#include "outside/settings.h"
#include "patcher/manifest.h"
#include "patcher/patcher.h"
#include "paths/paths.h"
#include "store/current.h"

namespace skarnwold {

Result<Manifest> fetch_manifest(http::Share* share) {
  Result<http::Client> client =
      http::Client::create({.total_timeout = settings::manifest_time_limit(),
                            .follow_redirects = true,
                            .ca_bundle = settings::ca_bundle(),
                            .max_body_bytes = manifest_size_limit,
                            .accept_compressed = true,
                            .share = share});
  if (!client) return fail("client: " + client.error().message);
  http::HttpResult<http::Response> response =
      client->get(settings::patch_base_url() + std::string(host_layout::manifest));
  if (!response && response.error().too_large) {
    return fail("manifest parse: the manifest is larger than 64 MiB");
  }
  if (!response) {
    const std::string prefix =
        response.error().at == http::FailedAt::body ? "manifest parse: " : "manifest fetch: ";
    return fail(
        failure_text(failure_kind(response.error()), {}, prefix + response.error().message));
  }
  if (!http::is_success(response->status)) {
    return fail(failure_text(failure_kind_of_status(response->status), {},
                             "manifest server returned " + http::status_text(response->status),
                             response->status));
  }
  Result<Manifest> manifest = parse_manifest(response->body);
  if (!manifest) return fail("manifest parse: " + manifest.error().message);
  return manifest;
}

Result<UpdateCheckResult> check_for_updates(UpdateCheck depth, const CancelFlag* cancel) {
  // The host comes first: without a network the player sees that error even when the game
  // folder is missing too. The signed store is used where the host offers it.
  const std::optional<store::CheckedRelease> release =
      TRY(store::current_release({.cancel = cancel}));
  Manifest manifest;
  if (release) {
    manifest.version = std::to_string(release->release.version);
    manifest.files = listed_files(release->index);
  } else {
    manifest = TRY(fetch_manifest());
  }
  const std::filesystem::path game_folder = TRY(eq_dir());
  DigestCache digests = DigestCache::open(game_folder);
  const DigestUse use =
      depth == UpdateCheck::every_file ? DigestUse::read_all : DigestUse::trust_cache;
  UpdateCheckResult result{
      .manifest_version = std::move(manifest.version),
      .files_to_update = select_out_of_date(game_folder, manifest.files, digests, use, cancel),
      .total_bytes = 0};
  if (is_cancelled(cancel)) return fail(std::string(patch_cancelled_text));
  for (const ManifestFile& file : result.files_to_update) result.total_bytes += file.size;
  return result;
}

}  // namespace skarnwold
