#include "outside/downloads.h"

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

}  // namespace skarnwold::settings
