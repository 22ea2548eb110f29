/*
 * Plays a file host that supports resumed downloads and can fail on demand. The handler records
 * the request, then answers with 503, 416, the whole body or the part asked for. The body itself
 * is sent afterwards by a provider, called repeatedly with a growing offset, which applies the
 * cut, the stall and the speed limit. The server and the provider share one ResumableBody, so a
 * fault spent by one connection is gone for the next.
 */
#include "resumable_body.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace skarnwold::testing {

void serve_resumable(HttpsServer& server, const std::string& path,
                     std::shared_ptr<ResumableBody> body) {
  server.routes().Get(
      path, [&server, body](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(body->mutex);
        // Recorded before the 503 branch, so refused requests are listed too.
        body->ranges_asked.push_back(request.get_header_value("Range"));
        if (body->unavailable_first > 0) {
          --body->unavailable_first;
          response.status = 503;
          response.set_header("Retry-After", std::to_string(body->retry_after_seconds));
          response.set_content("busy", "text/plain");
          return;
        }
        const bool if_range_holds =
            !request.has_header("If-Range") || request.get_header_value("If-Range") == body->etag;
        // The library would answer a Range header by itself; the host decides here instead.
        auto& ranges = const_cast<httplib::Request&>(request).ranges;
        // When If-Range names another ETag the ranges are cleared below, and the client gets the
        // whole current body instead of a tail that doesn't fit what it already has.
        const bool ranged = !ranges.empty() && !body->ignore_range && if_range_holds;
        const std::size_t size = body->content.size();
        const std::size_t start =
            ranged ? static_cast<std::size_t>(std::max<std::ptrdiff_t>(ranges[0].first, 0)) : 0;
        if (!ranged) ranges.clear();
        response.set_header("ETag", body->etag);
        response.set_header("Accept-Ranges", "bytes");
        if (ranged && start >= size) {
          ranges.clear();
          response.status = 416;
          response.set_header("Content-Range", "bytes */" + std::to_string(size));
          return;
        }
        // With a range left in the request the library answers 206 with its Content-Range and calls
        // the provider from `start` on.
        response.set_content_provider(
            size, "application/octet-stream",
            [&server, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              std::size_t end =
                  std::min(offset + std::min<std::size_t>(length, 16 * 1024), body->content.size());
              // A fault ahead shortens the piece so that the next call starts exactly on it. With
              // cut_at 20000, the call at 16384 sends 3616 bytes; the call at 20000 clears the
              // fault and returns false, which ends the connection. A later request resuming at
              // 20000 then gets through. Faults behind the offset are left alone.
              for (std::optional<std::size_t>* fault : {&body->cut_at, &body->stall_at}) {
                if (!fault->has_value() || **fault < offset) continue;
                if (**fault == offset) {
                  const bool stall = fault == &body->stall_at;
                  fault->reset();
                  if (stall) server.stall(body->stall_for);
                  return false;
                }
                end = std::min(end, **fault);
              }
              if (body->bytes_per_second > 0) {
                // The pause comes before the piece it pays for: 16384 bytes at 65536 a second wait
                // 250 ms.
                std::this_thread::sleep_for(
                    std::chrono::microseconds((end - offset) * 1'000'000 / body->bytes_per_second));
              }
              sink.write(body->content.data() + offset, end - offset);
              body->bytes_sent += end - offset;
              return true;
            });
      });
}

}  // namespace skarnwold::testing
