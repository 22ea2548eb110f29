#pragma once

#include <optional>
#include <string_view>

#include "records/records.h"

namespace skarnwold {

// Command: whether the game server is up, with the players and uptime its status document
// publishes. Never fails: the status document (STATUS_URL) is read first; when it gives no usable
// answer, a HEAD to the patch host without redirects decides, any status below 500 counting as up.
// Each request has a 3-second total limit. `last_check_unix` is read before any request. When the
// server counts as down and a host's certificate was refused, `problem` says so. When the status
// document could not be read, `unavailable` says why ("the status server answered 503 Service
// Unavailable", "the status document is not JSON", "the status document is larger than 1 MiB"),
// or, when the request itself failed, the sentences every host's failure of that kind reads ("The
// status server could not be reached. Check your connection and press Retry." and the details).
ServerStatus get_server_status();

// `status` with what the status document `body` says: online, its "players" (low 32 bits) and
// "uptime_seconds" when they are JSON integers written without sign, fraction or exponent (0
// otherwise), its "host" when that is a string. Nothing when the body is not JSON; any JSON value
// is accepted, and members of a value that is not an object count as missing.
std::optional<ServerStatus> read_status_document(std::string_view body, ServerStatus status);

}  // namespace skarnwold
