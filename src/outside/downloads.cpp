/*
 * Builds the client options, retry policy and address list for downloads from the settings, which
 * are read again on each call.
 */
#include "outside/downloads.h"

#include <algorithm>

#include "outside/settings.h"

namespace skarnwold::settings {

http::ClientOptions download_client_options(std::chrono::milliseconds total_timeout) {
  return {.total_timeout = total_timeout,
          .follow_redirects = true,
          .ca_bundle = ca_bundle(),
          .stall_time = download_stall_time()};
}

RetryPolicy download_retry_policy() {
  return {.first_delay = download_retry_delay()};
}

std::vector<std::string> patch_addresses() {
  std::vector<std::string> addresses{patch_base_url()};
  const std::string mirrors = patch_mirrors();
  std::size_t at = 0;
  while (at < mirrors.size()) {
    const std::size_t start = mirrors.find_first_not_of(" \t\n", at);
    // Only separators are left, as after a trailing space; going on would make substr throw.
    if (start == std::string::npos) break;
    // The last address has no separator after it, so npos is cut to the length: "a/ b" gives start
    // 3, end 4, and the loop then ends.
    const std::size_t end = std::min(mirrors.find_first_of(" \t\n", start), mirrors.size());
    std::string address = mirrors.substr(start, end - start);
    // The store paths begin without a slash, so the base must bring it.
    if (!address.ends_with('/')) address += '/';
    addresses.push_back(std::move(address));
    at = end;
  }
  return addresses;
}

}  // namespace skarnwold::settings
