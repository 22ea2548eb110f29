#pragma once

#include <string>
#include <string_view>

#include "base/failure_kind.h"
#include "base/result.h"
#include "net/download.h"
#include "net/http.h"

// What the player reads when a download or a request fails: what happened and what to do next,
// in the player's words, with the technical text after it for a helper. Every command that talks
// to a host words its failures here, so that one kind of trouble reads the same everywhere.
//
// The text is one string: the player's sentences, then a blank line, "Details: " and the
// technical text ("The patch server could not be reached. Check your connection and press
// Retry.\n\nDetails: manifest fetch: Failed to connect to …"). The page shows the part before the
// marker and keeps the rest behind a disclosure.
namespace skarnwold {

// The marker between the player's sentences and the technical text.
inline constexpr std::string_view details_marker = "\n\nDetails: ";

// Who failed and how the sentence begins.
struct FailureSubject {
  // The host as the player knows it, in lower case: "the patch server", "the update server".
  std::string_view host = "the patch server";
  // When not empty, what failed, leading the sentence: "Classic Models could not be downloaded".
  std::string lead;
};

FailureKind failure_kind(const http::RequestError& error);
// Of an answer that is not 2xx.
FailureKind failure_kind_of_status(long status);
FailureKind failure_kind(const DownloadError& error);

// The player's sentences for `kind` (with the status for the status kinds), then the details
// marker and `details`. For FailureKind::unknown, only `details`.
std::string failure_text(FailureKind kind, const FailureSubject& subject, std::string_view details,
                         long status = 0);

// That text as an Error of `kind`.
Error worded_failure(FailureKind kind, const FailureSubject& subject, std::string_view details,
                     long status = 0);

// A few words for a failure that the launcher is about to retry, as the page shows them before
// "retrying in 8 s": "Connection lost", "Server busy".
std::string_view retry_reason(FailureKind kind);

// The part of a failure text before the details marker (the whole text when it has none), and
// the part after it (empty when it has none).
std::string_view player_part(std::string_view text);
std::string_view details_part(std::string_view text);

}  // namespace skarnwold
