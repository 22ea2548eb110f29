#pragma once

#include <filesystem>

#include "base/result.h"
#include "records/events.h"

namespace skarnwold {

// Unpacks the client archive below `destination`, each entry at its stored path, sending
// "extracting" events under the step "client" whenever more than 32 MiB have been unpacked since
// the last one. Entries without a safe relative path (a NUL byte, an absolute name, ".." climbing
// out) are skipped silently; a name ending in "/" or "\" makes a folder; every other entry becomes
// a regular file, streamed to disk through a fixed buffer. Fails with "open zip: ",
// "read archive: ", "scan entry N: ", "read entry N: ", "mkdir PATH: ", "create PATH: " or
// "extract PATH: " followed by the system's or libzip's text; what was unpacked until then stays.
Status extract_client_archive(const EventSink& events, const std::filesystem::path& archive,
                              const std::filesystem::path& destination);

}  // namespace skarnwold
