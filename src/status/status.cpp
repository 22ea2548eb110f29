#include "status/status.h"

#include <chrono>
#include <optional>

#include "base/json.h"
#include "net/failure_text.h"
#include "net/http.h"
#include "outside/settings.h"

namespace skarnwold {

namespace {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

// A member counts only as a JSON integer written without sign, fraction or exponent.
std::uint64_t unsigned_member(const Json& document, std::string_view name) {
  const Json* member = find_member(document, name);
  return member != nullptr && member->is_number_unsigned() ? member->get<std::uint64_t>() : 0;
}

// The status document holds three numbers and a host name; a body past this is no status
// document, and is dropped as it streams in like any other unusable answer.
constexpr std::uint64_t status_document_size_limit = 1024 * 1024;

// Whether a request was refused for the host's certificate, which the player must hear as such:
// a host with a certificate the launcher does not trust is not simply down.
bool refused_certificate(const http::HttpResult<http::Response>& response) {
  return !response && response.error().untrusted_certificate;
}

// The status document's body, or nothing when it cannot be fetched or is over the size limit;
// then `why` says what went wrong. `untrusted` is set when the host's certificate was refused.
std::optional<std::string> fetch_status_document(bool& untrusted, std::string& why) {
  Result<http::Client> client =
      http::Client::create({.total_timeout = settings::status_time_limit(),
                            .follow_redirects = true,
                            .ca_bundle = settings::ca_bundle(),
                            .max_body_bytes = status_document_size_limit,
                            .accept_compressed = true});
  if (!client) {
    why = "the status request could not be made: " + client.error().message;
    return std::nullopt;
  }
  http::HttpResult<http::Response> response = client->get(settings::status_url());
  untrusted = refused_certificate(response);
  if (!response) {
    // The player reads the same sentences as for a patch host that fails the same way; the
    // connection's own words wait behind Details.
    why = response.error().too_large
              ? "the status document is larger than 1 MiB"
              : failure_text(failure_kind(response.error()), {.host = "the status server"},
                             response.error().message);
    return std::nullopt;
  }
  if (!http::is_success(response->status)) {
    why = "the status server answered " + http::status_text(response->status);
    return std::nullopt;
  }
  return std::move(response->body);
}

// Any answer below 500 from the patch host means the server is up. A redirect counts by its own
// status and is not followed. `untrusted` is set when the host's certificate was refused.
bool patch_host_answers(bool& untrusted) {
  Result<http::Client> client =
      http::Client::create({.total_timeout = settings::status_time_limit(),
                            .follow_redirects = false,
                            .ca_bundle = settings::ca_bundle()});
  if (!client) return false;
  http::HttpResult<http::Response> response = client->head(settings::patch_base_url());
  untrusted = refused_certificate(response);
  return response && response->status < 500;
}

}  // namespace

std::optional<ServerStatus> read_status_document(std::string_view body, ServerStatus status) {
  Result<Json> document = parse_json(body);
  if (!document) return std::nullopt;
  status.online = true;
  // The low 32 bits, as the record's width allows.
  status.players = static_cast<std::uint32_t>(unsigned_member(*document, "players"));
  status.uptime_seconds = unsigned_member(*document, "uptime_seconds");
  if (const Json* host = find_member(*document, "host"); host != nullptr && host->is_string()) {
    status.host = host->get<std::string>();
  }
  return status;
}

ServerStatus get_server_status() {
  const ServerStatus start{.online = false,
                           .players = 0,
                           .uptime_seconds = 0,
                           .server_name = "Skarnwold",
                           .host = settings::login_server(),
                           .last_check_unix = unix_now()};
  bool document_untrusted = false;
  std::string why;
  if (std::optional<std::string> body = fetch_status_document(document_untrusted, why)) {
    if (std::optional<ServerStatus> status = read_status_document(*body, start)) return *status;
    why = "the status document is not JSON";
  }
  bool host_untrusted = false;
  ServerStatus status = start;
  status.unavailable = why;
  status.online = patch_host_answers(host_untrusted);
  if (!status.online && (document_untrusted || host_untrusted)) {
    status.problem = "untrusted_certificate";
  }
  return status;
}

}  // namespace skarnwold
