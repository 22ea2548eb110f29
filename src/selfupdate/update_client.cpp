#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/failure_text.h"
#include "base/file_descriptor.h"
#include "base/http.h"
#include "base/text.h"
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

std::string request_error(std::string_view label, const http::RequestError& error,
                          std::string lead = {}) {
  return failure_text(failure_kind(error), {.host = update_host, .lead = std::move(lead)},
                      std::string(label) + error.message);
}

constexpr char update_download_lead[] = "The launcher update could not be downloaded";

std::string status_error(std::string_view label, long status, std::string lead = {}) {
  return failure_text(failure_kind_of_status(status),
                      {.host = update_host, .lead = std::move(lead)},
                      std::string(label) + http::status_text(status), status);
}

// The downloaded bundle: a file beside the executable, so that it lands on the same disk as the
// install, with its name removed as soon as it is made. Nothing is left behind however the
// update ends, even when the launcher is killed; the open descriptor keeps the data readable.
class TemporaryBundle {
 public:
  static Result<TemporaryBundle> create(const std::filesystem::path& folder) {
    std::string name = (folder / ".skarnwold-launcher-update-bundle-XXXXXX").string();
    const int descriptor = ::mkstemp(name.data());
    if (descriptor < 0) {
      return fail("update download: " + path_text(folder) + ": " + system_error_text(errno));
    }
    ::unlink(name.c_str());
    return TemporaryBundle(descriptor);
  }
  TemporaryBundle(TemporaryBundle&& other) noexcept
      : descriptor_(std::exchange(other.descriptor_, -1)) {}
  TemporaryBundle(const TemporaryBundle&) = delete;
  TemporaryBundle& operator=(const TemporaryBundle&) = delete;
  TemporaryBundle& operator=(TemporaryBundle&&) = delete;
  ~TemporaryBundle() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  int descriptor() const { return descriptor_; }

 private:
  explicit TemporaryBundle(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

// The signed version must be the offered one, and newer than the running one: the signature
// alone proves only that some release was signed, not which, so without this an endpoint could
// offer any old signed bundle under a new version number.
Status check_signed_version(std::string_view comment, std::string_view offered,
                            std::string_view current_version) {
  Result<TrustedComment> parsed = parse_trusted_comment(comment);
  if (!parsed) return fail("signature: " + parsed.error().message);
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
  if (!release) return fail("update check: " + release.error().message);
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
  http::Client client = TRY(http::Client::create({.total_timeout = std::chrono::minutes(15),
                                                  .https_only = true,
                                                  .ca_bundle = settings::ca_bundle()}));
  const TemporaryBundle bundle = TRY(TemporaryBundle::create(executable.parent_path()));
  Status written;
  int write_error = 0;
  const http::HeadHandler on_head = [](const http::Response& head) {
    return http::is_success(head.status);
  };
  const http::ChunkHandler on_chunk = [&](std::string_view chunk) {
    if (auto done = write_all(bundle.descriptor(), chunk); !done) {
      write_error = done.error();
      written = fail(system_error_text(done.error()));
    }
    return static_cast<bool>(written);
  };
  http::HttpResult<http::Response> response = client.get_streamed(release.url, on_head, on_chunk);
  if (!written) {
    return fail(failure_text(failure_kind_of_system_error(write_error),
                             {.host = update_host, .lead = update_download_lead},
                             "update download: write " + written.error().message));
  }
  if (!response) {
    return fail(request_error("update download: ", response.error(), update_download_lead));
  }
  if (!http::is_success(response->status)) {
    return fail(status_error("update download: ", response->status, update_download_lead));
  }

  const std::string comment =
      TRY(verified_trusted_comment_of_file(key, release.signature, bundle.descriptor()));
  TRY_STATUS(check_signed_version(comment, release.version, current_version));
  return install_bundle_file(bundle.descriptor(), executable);
}

}  // namespace skarnwold::selfupdate
