#pragma once

#include <filesystem>

#include "base/result.h"
#include "records/events.h"

namespace skarnwold {

// Unpacks the client archive below `destination`, each entry at its stored path, sending
// "extracting" events under the step "client" whenever more than 32 MiB have been unpacked since
// the last one. Entries without a safe relative path (a NUL byte, an absolute name, ".." climbing
// out) and entries on the launcher's own files (is_launcher_data_path) are skipped silently; a name
// ending in "/" or "\" makes a folder; every other entry becomes a regular file, streamed to disk
// through a fixed buffer. Fails with "open zip: ", "read archive: ", "scan entry N: ", "read entry
// N: ", "mkdir PATH: ", "create PATH: " or "extract PATH: " followed by the system's or libzip's
// text; what was unpacked until then stays. Entries are unpacked on two threads at once; the
// failure reported is still that of the first failing entry in the archive's order, and the game
// program is written only once every other entry is in place. True when a relative path below the
// data folder names one of the launcher's own files or anything beneath them: the override file
// "eqdir.txt", the mod state "launcher.json", the Wine prefix "prefix", the client archive
// "client-download.zip", the game's log "eqgame.log", the digest cache "digest-cache.bin", or a
// temporary file of one of them while it is rewritten
// (".eqdir.txt.N.tmp"). Letter case is not taken into account.
bool is_launcher_data_path(const std::filesystem::path& relative);

Status extract_client_archive(const EventSink& events, const std::filesystem::path& archive,
                              const std::filesystem::path& destination);

}  // namespace skarnwold
