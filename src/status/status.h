#pragma once

#include "shell/records.h"

namespace skarnwold {

// Command: whether the game server is up, with the players and uptime its status document
// publishes. Never fails: the status document (STATUS_URL) is read first; when it gives no usable
// answer, a HEAD to the patch host without redirects decides, any status below 500 counting as up.
// Each request has a 3-second total limit. `last_check_unix` is read before any request.
ServerStatus get_server_status();

}  // namespace skarnwold
