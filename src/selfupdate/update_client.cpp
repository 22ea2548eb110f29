#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/cancel.h"
#include "base/file_descriptor.h"
#include "base/text.h"
#include "net/download.h"
#include "net/failure_text.h"
#include "net/http.h"
#include "outside/downloads.h"
#include "outside/settings.h"
#include "selfupdate/release.h"
#include "selfupdate/trusted_comment.h"
#include "selfupdate/version.h"

namespace skarnwold::selfupdate {
namespace {

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& character : scheme) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return scheme == "https://";
}

// The launcher's releases come from their own host, which the player knows by that name.
constexpr std::string_view update_host = "the update server";

Error request_error(std::string_view label, const http::RequestError& error,
                    std::string lead = {}) {
  return worded_failure(failure_kind(error), {.host = update_host, .lead = std::move(lead)},
                        std::string(label) + error.message);
}

constexpr char update_download_lead[] = "The launcher update could not be downloaded";

Error status_error(std::string_view label, long status, std::string lead = {}) {
  return worded_failure(failure_kind_of_status(status),
                        {.host = update_host, .lead = std::move(lead)},
                        std::string(label) + http::status_text(status), status);
}

// Downloads the bundle at `url` into a file beside the executable (on the same disk as the
// install) through the launcher's one download path: its free-space check, stall rule and retries.
// The file's name is removed as soon as the download ends, whatever its outcome, so nothing is
// left behind; the open descriptor returned keeps the data readable for the signature check and
// the install. A launcher killed while the bundle arrives leaves the file, which the next install
// removes with the other leftovers of its kind.
Result<FileDescriptor> download_bundle(const std::string& url,
                                       const std::filesystem::path& folder) {
  http::ClientOptions options = settings::download_client_options(std::chrono::minutes(15));
  options.https_only = true;
  // A body past the limit stops the transfer as the player's Cancel would, through a flag of
  // this download's own.
  CancelFlag too_large;
  options.cancel = &too_large;
  Result<http::Client> client = http::Client::create(std::move(options));
  if (!client) return fail("update download: ", client.error());

  std::string name = (folder / ".skarnwold-launcher-update-bundle-XXXXXX").string();
  const int made = ::mkstemp(name.data());
  if (made < 0) {
    return fail_system("update download: " + path_text(folder) + ": ", errno);
  }
  // Only the unique name is wanted here: the download path opens the file itself.
  FileDescriptor created(made);
  (void)created.close();
  const std::filesystem::path file = name;
  const auto downloaded = download_to_file(
      *client, {.url = url,
                .file = file,
                .on_progress =
                    [&too_large](std::uint64_t received, std::uint64_t total) {
                      if (received > bundle_size_limit || total > bundle_size_limit) {
                        too_large.cancel();
                      }
                    },
                .progress_step = 256 * 1024,
                .retry = settings::download_retry_policy()});
  SystemResult<FileDescriptor> bundle = FileDescriptor::open(file, O_RDONLY | O_NOFOLLOW);
  discard_download(file);
  if (!downloaded && too_large.is_set()) {
    return fail("update download: the bundle is larger than " + readable_size(bundle_size_limit));
  }
  if (!downloaded) {
    const DownloadError& error = downloaded.error();
    const std::string prefix = "update download: ";
    return fail(worded_failure(failure_kind(error),
                               {.host = update_host, .lead = update_download_lead},
                               download_error_text(error, {.request = prefix,
                                                           .body = prefix,
                                                           .status = prefix,
                                                           .open_file = prefix + "write ",
                                                           .write_file = prefix + "write "}),
                               error.status));
  }
  if (!bundle) {
    return fail_system("update download: " + path_text(file) + ": ", bundle.error());
  }
  return std::move(*bundle);
}

// The signed version must be the offered one, and newer than the running one: the signature
// alone proves only that some release was signed, not which, so without this an endpoint could
// offer any old signed bundle under a new version number.
Status check_signed_version(std::string_view comment, std::string_view offered,
                            std::string_view current_version) {
  Result<TrustedComment> parsed = parse_trusted_comment(comment);
  if (!parsed) return fail("signature: ", parsed.error());
  if (!parsed->version) {
    return fail(
        "signature: the signature names no version (made before versions were signed); sign the "
        "bundle again with skarnwold-release sign");
  }
  if (*parsed->version != offered) {
    return fail("signature: the bundle is signed as version " + *parsed->version +
                ", but the release document offers " + std::string(offered));
  }
  const SemanticVersion signed_version = TRY(parse_version(*parsed->version));
  if (compare_versions(signed_version, TRY(parse_version(current_version))) <= 0) {
    return fail("signature: the signed version " + *parsed->version +
                " is not newer than the running version " + std::string(current_version));
  }
  return {};
}

}  // namespace

Result<std::optional<Release>> check_for_update(const std::string& endpoint,
                                                std::string_view current_version,
                                                std::string_view platform) {
  if (!is_https(endpoint)) return fail("update check: the endpoint must use https: " + endpoint);
  const SemanticVersion current = TRY(parse_version(current_version));
  http::Client client = TRY(http::Client::create({.total_timeout = std::chrono::seconds(30),
                                                  .https_only = true,
                                                  .ca_bundle = settings::ca_bundle(),
                                                  .max_body_bytes = release_document_size_limit,
                                                  .accept_compressed = true}));
  client.add_header("Accept: application/json");
  http::HttpResult<http::Response> response = client.get(endpoint);
  if (!response && response.error().too_large) {
    return fail("update check: the release document is larger than 1 MiB");
  }
  if (!response) return fail(request_error("update check: ", response.error()));
  if (response->status == 204) return std::optional<Release>();
  if (!http::is_success(response->status)) {
    return fail(status_error("update check: ", response->status));
  }
  Result<Release> release = read_release_document(response->body, platform);
  if (!release) return fail("update check: ", release.error());
  const SemanticVersion offered = TRY(parse_version(release->version));
  if (compare_versions(offered, current) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

Status download_and_install(const Release& release, const PublicKey& key,
                            const std::filesystem::path& executable,
                            std::string_view current_version) {
  if (!is_https(release.url)) {
    return fail("update download: the bundle address must use https: " + release.url);
  }
  TRY_STATUS(parse_version(current_version));
  const FileDescriptor bundle = TRY(download_bundle(release.url, executable.parent_path()));
  const std::string comment =
      TRY(verified_trusted_comment_of_file(key, release.signature, bundle.get()));
  TRY_STATUS(check_signed_version(comment, release.version, current_version));
  return install_bundle_file(bundle.get(), executable);
}

}  // namespace skarnwold::selfupdate
