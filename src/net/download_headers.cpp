/*
 * Turns header texts into the values that decide how a download resumes or retries, with an empty
 * result for text it cannot use. No state is kept between calls: the string strong_validator_of
 * takes from one answer is what carries_validator later compares with another, and both tell an
 * ETag from a date by its quotes.
 */
#include "net/download_headers.h"

#include <algorithm>
#include <charconv>

namespace skarnwold {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check refuses "12x"; a sign or a value
  // beyond 64 bits fails too.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool is_strong_etag(std::string_view etag) {
  // A weak tag starts with W and fails here; the size check keeps a lone quote from serving as
  // both ends.
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange range;
  const std::string_view span = text.substr(0, slash);
  const std::string_view length = text.substr(slash + 1);
  if (length != "*") {
    range.length = parse_number(length);
    if (!range.length) return std::nullopt;
  }
  if (span != "*") {
    const std::size_t dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    range.first = parse_number(span.substr(0, dash));
    const std::optional<std::uint64_t> last = parse_number(span.substr(dash + 1));
    // The last position is only checked, not returned: "bytes 100-199/1000" gives first 100 and
    // length 1000.
    if (!range.first || !last || *last < *range.first) return std::nullopt;
  }
  return range;
}

std::string strong_validator_of(const http::Response& head) {
  if (is_strong_etag(head.etag)) return head.etag;
  const std::optional<std::int64_t> modified = http::parse_http_date(head.last_modified);
  const std::optional<std::int64_t> date = http::parse_http_date(head.date);
  if (modified && date && *date - *modified >= 1) return head.last_modified;
  return {};
}

bool carries_validator(const http::Response& head, std::string_view validator) {
  // Without this, an empty validator would match an answer whose Last-Modified is empty.
  if (validator.empty()) return false;
  if (is_strong_etag(validator)) return head.etag == validator;
  return head.last_modified == validator;
}

bool is_transient_status(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

std::optional<std::chrono::milliseconds> retry_after(std::string_view text) {
  const std::optional<std::uint64_t> seconds = parse_number(text);
  if (!seconds) return std::nullopt;
  // Capping at 86400 before multiplying keeps a huge value from overflowing; "120" gives 120000
  // ms.
  return std::chrono::milliseconds(std::min<std::uint64_t>(*seconds, 86400) * 1000);
}

}  // namespace skarnwold
