#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

// What a download reads from an answer's head: the range it carries, the validator that may be
// sent back in If-Range, and how long the server asks us to wait.
namespace skarnwold {

// A Content-Range value: "bytes FIRST-LAST/LENGTH" (LENGTH may be "*"), or "bytes */LENGTH" for a
// range that cannot be served (first empty).
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> length;
};
std::optional<ContentRange> parse_content_range(std::string_view text);

// The validator of an answer that a later range request may send in If-Range, as HTTP's strength
// rule allows: a strong ETag; else a Last-Modified at least one second older than the answer's
// Date (a file changed within the second it was served may change again unseen). Empty when the
// answer has neither: a weak ETag, or a Last-Modified without a Date or too close to it, is
// never used for a range.
std::string strong_validator_of(const http::Response& head);

// Whether an answer carries `validator` (one that strong_validator_of gave for an earlier answer).
bool carries_validator(const http::Response& head, std::string_view validator);

// The statuses a later attempt may not meet: 408, 429, 500, 502, 503 and 504.
bool is_transient_status(long status);

// Retry-After in seconds; the date form is not used (the backoff applies).
std::optional<std::chrono::milliseconds> retry_after(std::string_view text);

}  // namespace skarnwold
