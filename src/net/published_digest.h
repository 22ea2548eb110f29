#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http.h"

// The SHA-256 a host publishes beside an archive, in a small document of its own that reads as a
// line of sha256sum's output ("HEX  NAME"), so that an operator can check the archive with
// "sha256sum -c" too. A launcher that knows the digest checks the archive while it streams and
// before it unpacks a byte of it; a host that publishes none is still served (see
// fetch_published_digest).
namespace skarnwold {

// The digest the document names, in lower case: its first word, 64 hexadecimal digits followed by
// the end of the document or a blank. Nothing for anything else.
std::optional<std::string> read_published_digest(std::string_view document);

// Asks for the digest document at `url` with a Client made from `options` (their cancel flag and
// CA bundle included; at most 4 KiB of body are read). An answer of 404 or 410 means that the host
// publishes no digest: the value is then empty, and the caller goes on as before digests were
// published. Fails with a technical text for anything else that is not a readable document: a
// request that failed, another error status ("503 Service Unavailable"), or a body that names no
// digest, worded for the player as "The checksum of ARCHIVE could not be fetched: ..." (see
// failure_text) with "checksum URL: " and the technical text as the details.
Result<std::optional<std::string>> fetch_published_digest(http::ClientOptions options,
                                                          const std::string& url,
                                                          std::string_view archive);

// The player's sentence, then the technical part, for an archive whose SHA-256 differs from the
// published one: "ARCHIVE arrived damaged, or changed on the server while it arrived; ..." with
// both digests in the details. `archive` names the archive for the player ("The client
// download").
std::string digest_mismatch_text(std::string_view archive, std::string_view published,
                                 std::string_view received);

}  // namespace skarnwold
