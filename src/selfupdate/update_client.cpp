#include <chrono>

#include "base/http.h"
#include "outside/settings.h"
#include "selfupdate/release.h"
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

std::string request_error(std::string_view label, const http::RequestError& error) {
  return std::string(label) + error.message;
}

}  // namespace

Result<std::optional<Release>> check_for_update(const std::string& endpoint,
                                                std::string_view current_version,
                                                std::string_view platform) {
  if (!is_https(endpoint)) return fail("update check: the endpoint must use https: " + endpoint);
  const SemanticVersion current = TRY(parse_version(current_version));
  http::Client client = TRY(http::Client::create({.total_timeout = std::chrono::seconds(30),
                                                  .https_only = true,
                                                  .ca_bundle = settings::ca_bundle()}));
  client.add_header("Accept: application/json");
  http::HttpResult<http::Response> response = client.get(endpoint);
  if (!response) return fail(request_error("update check: ", response.error()));
  if (response->status == 204) return std::optional<Release>();
  if (!http::is_success(response->status)) {
    return fail("update check: " + http::status_text(response->status));
  }
  Result<Release> release = read_release_document(response->body, platform);
  if (!release) return fail("update check: " + release.error().message);
  const SemanticVersion offered = TRY(parse_version(release->version));
  if (compare_versions(offered, current) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

Status download_and_install(const Release& release, const PublicKey& key,
                            const std::filesystem::path& executable) {
  if (!is_https(release.url)) {
    return fail("update download: the bundle address must use https: " + release.url);
  }
  http::Client client = TRY(http::Client::create({.total_timeout = std::chrono::minutes(15),
                                                  .https_only = true,
                                                  .ca_bundle = settings::ca_bundle()}));
  http::HttpResult<http::Response> response = client.get(release.url);
  if (!response) return fail(request_error("update download: ", response.error()));
  if (!http::is_success(response->status)) {
    return fail("update download: " + http::status_text(response->status));
  }
  TRY_STATUS(verify_signature(key, release.signature, response->body));
  return install_bundle(response->body, executable);
}

}  // namespace skarnwold::selfupdate
