#include <future>
#include <optional>

#include "base/files.h"
#include "net/failure_text.h"
#include "net/http.h"
#include "outside/host_layout.h"
#include "outside/settings.h"
#include "patcher/manifest.h"
#include "patcher/patcher.h"
#include "paths/clean_stamp.h"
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
  if (!client) return fail("client: ", client.error());
  http::HttpResult<http::Response> response =
      client->get(settings::patch_base_url() + std::string(host_layout::manifest));
  if (!response && response.error().too_large) {
    return fail("manifest parse: the manifest is larger than 64 MiB");
  }
  if (!response) {
    const std::string prefix =
        response.error().at == http::FailedAt::body ? "manifest parse: " : "manifest fetch: ";
    return fail(
        worded_failure(failure_kind(response.error()), {}, prefix + response.error().message));
  }
  if (!http::is_success(response->status)) {
    return fail(worded_failure(failure_kind_of_status(response->status), {},
                               "manifest server returned " + http::status_text(response->status),
                               response->status));
  }
  Result<Manifest> manifest = parse_manifest(response->body);
  if (!manifest) return fail("manifest parse: ", manifest.error());
  return manifest;
}

Result<UpdateCheckResult> check_for_updates(UpdateCheck depth, const CancelFlag* cancel) {
  return TRY(check_install(depth, cancel)).result;
}

Result<InstallCheck> check_install(UpdateCheck depth, const CancelFlag* cancel) {
  // The game folder is looked for first but its error waits: without a network the player sees
  // that error even when the game folder is missing too.
  const Result<std::filesystem::path> game_folder = eq_dir();

  // A launch check whose release names the index that the last check found the game folder up to
  // date with needs only the file times: the digest cache is walked while the release document is
  // on its way, and the index is neither fetched nor read.
  std::optional<DigestCache> digests;
  std::future<bool> unchanged;
  const std::optional<CleanStamp> stamp = game_folder && depth == UpdateCheck::changed_files
                                              ? read_clean_stamp(*game_folder)
                                              : std::nullopt;
  if (stamp) {
    unchanged = std::async(std::launch::async, [&digests, &game_folder, count = stamp->files] {
      digests = DigestCache::open(*game_folder);
      return digests->unchanged(count);
    });
  }
  // The walk's answer is taken once, however many releases are held against the stamp.
  std::optional<bool> unchanged_files;
  const auto known = [&](const store::Release& release) {
    if (!stamp || release.index_sha256 != stamp->index) return false;
    if (!unchanged_files) unchanged_files = unchanged.get();
    return *unchanged_files;
  };
  const Result<store::GameFileSource> source = store::game_file_source({.cancel = cancel}, known);
  if (unchanged.valid()) unchanged.wait();
  if (!source) return fail(source.error());
  const std::optional<store::CheckedRelease>& release = source->release;

  Manifest manifest;
  if (release) {
    manifest.version = std::to_string(release->release.version);
    if (!release->index_read) {
      return InstallCheck{.result = UpdateCheckResult{.manifest_version = manifest.version},
                          .files_listed = stamp->files};
    }
    manifest.files = listed_files(release->index);
  } else {
    manifest = TRY(fetch_manifest());
  }
  if (!game_folder) return fail(game_folder.error());
  if (!digests) digests = DigestCache::open(*game_folder);
  const DigestUse use =
      depth == UpdateCheck::every_file ? DigestUse::read_all : DigestUse::trust_cache;
  UpdateCheckResult result{
      .manifest_version = std::move(manifest.version),
      .files_to_update = select_out_of_date(*game_folder, manifest.files, *digests, use, cancel),
      .total_bytes = 0};
  if (is_cancelled(cancel)) return fail(std::string(patch_cancelled_text));
  for (const ManifestFile& file : result.files_to_update) result.total_bytes += file.size;
  // What the next launch check may take for granted.
  if (release && result.files_to_update.empty()) {
    write_clean_stamp(*game_folder, {release->release.index_sha256, manifest.files.size()});
  } else if (release) {
    (void)drop_clean_stamp();
  }
  return InstallCheck{.result = std::move(result), .files_listed = manifest.files.size()};
}

}  // namespace skarnwold
