/*
 * Gets the SHA-256 published for an archive and words the failures around it for the player. The
 * fetch makes a Client for one GET, sorts the outcome into no digest, a failure or a body, and
 * passes a body to the parser. The parser and the mismatch text work on their arguments alone, so
 * no state is kept between calls.
 */
#include "net/published_digest.h"

#include <chrono>

#include "base/text.h"
#include "net/failure_text.h"

namespace skarnwold {

namespace {

// The document is one line; anything much larger is not one.
constexpr std::uint64_t document_size_limit = 4 * 1024;
constexpr std::size_t digest_length = 64;

bool is_hex_digit(char character) {
  return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
         (character >= 'A' && character <= 'F');
}

bool is_blank(char character) {
  return character == ' ' || character == '\t' || character == '\r' || character == '\n';
}

}  // namespace

std::optional<std::string> read_published_digest(std::string_view document) {
  // Rules out short and empty documents first, so the 64-character cut below is always full
  // length.
  if (document.size() < digest_length) return std::nullopt;
  std::string digest(document.substr(0, digest_length));
  for (char& character : digest) {
    if (!is_hex_digit(character)) return std::nullopt;
    // Folding to lower case ('C' becomes 'c') makes two spellings of one digest equal as plain
    // strings.
    if (character >= 'A' && character <= 'F') character = static_cast<char>(character - 'A' + 'a');
  }
  // A 65th hexadecimal digit means a longer value, which is refused rather than cut to its first
  // 64. The size test comes first because a document of exactly 64 characters has nothing at that
  // index.
  if (document.size() > digest_length && !is_blank(document[digest_length])) return std::nullopt;
  return digest;
}

Result<std::optional<std::string>> fetch_published_digest(http::ClientOptions options,
                                                          const std::string& url,
                                                          std::string_view archive) {
  const FailureSubject subject{.lead = "The checksum of " + std::string(archive) +
                                       " could not be fetched"};
  const std::string label = "checksum " + url + ": ";
  // `options` is a copy, so these overrides never reach the caller's own settings.
  options.max_body_bytes = document_size_limit;
  options.accept_compressed = false;
  // A shorter limit of the caller's stands: 10 seconds stays 10, while 0 or 5 minutes becomes 60
  // seconds.
  if (options.total_timeout.count() == 0 || options.total_timeout > std::chrono::seconds(60)) {
    options.total_timeout = std::chrono::seconds(60);
  }
  Result<http::Client> client = http::Client::create(std::move(options));
  if (!client) return fail(client.error().message);
  http::HttpResult<http::Response> response = client->get(url);
  // A document the launcher cannot read is the host's fault, not the connection's.
  const auto unreadable = [&](std::string_view why) {
    return fail(subject.lead +
                ": the patch server sent a checksum document the launcher cannot read. Press "
                "Retry; if it keeps happening, tell the server's team." +
                std::string(details_marker) + label + std::string(why));
  };
  // Must come before the general failure test, which would otherwise word an oversized document as
  // a request that failed.
  if (!response && response.error().too_large) {
    return unreadable("the digest document is larger than 4 KiB");
  }
  if (!response) {
    return fail(
        worded_failure(failure_kind(response.error()), subject, label + response.error().message));
  }
  // Success holding an empty optional, which callers must tell apart from a failed Result. Tested
  // before the status check below, which would turn both codes into errors.
  if (response->status == 404 || response->status == 410) return std::optional<std::string>();
  if (!http::is_success(response->status)) {
    return fail(worded_failure(failure_kind_of_status(response->status), subject,
                               label + http::status_text(response->status), response->status));
  }
  std::optional<std::string> digest = read_published_digest(response->body);
  if (!digest) return unreadable("the document names no SHA-256");
  return digest;
}

// Only builds the text, which says the archive has been removed, so the caller has to see to that.
// Both digests are string views: swapped arguments would compile and blame the wrong side.
std::string digest_mismatch_text(std::string_view archive, std::string_view published,
                                 std::string_view received) {
  return std::string(archive) +
         " arrived damaged, or changed on the server while it arrived, and has been removed. "
         "Press Retry to download it again.\n\nDetails: its SHA-256 is " +
         std::string(received) + ", the patch host publishes " + std::string(published);
}

}  // namespace skarnwold
