#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "https_server.h"

namespace skarnwold::testing {

// A body served the way a real patch host serves a file: with an ETag, and the rest of it for
// "Range: bytes=N-" when "If-Range" names the current ETag. The faults a player's network and host
// add are switched on one at a time; each one-off fault happens once and is then spent.
struct ResumableBody {
  std::string content;
  std::string etag = "\"v1\"";
  // Answer every request with the whole body, as a host without ranges does.
  bool ignore_range = false;
  // Once: close the connection when the body has been sent up to this offset.
  std::optional<std::size_t> cut_at;
  // Once: stop sending at this offset for `stall_for` (or until the server stops), then close.
  std::optional<std::size_t> stall_at;
  std::chrono::milliseconds stall_for{4000};
  // Answer this many requests with 503 and "Retry-After: retry_after_seconds" first.
  int unavailable_first = 0;
  // When not zero, each connection sends at most this many bytes of body a second.
  std::size_t bytes_per_second = 0;
  int retry_after_seconds = 2;

  // What the host saw: the bytes of body it sent, and the Range header of each request ("" when
  // none).
  std::atomic<std::size_t> bytes_sent{0};
  std::vector<std::string> ranges_asked;
  std::mutex mutex;
};

// Serves `body` at `path` of `server` until the server stops.
void serve_resumable(HttpsServer& server, const std::string& path,
                     std::shared_ptr<ResumableBody> body);

}  // namespace skarnwold::testing
