#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "records/events.h"

namespace skarnwold {

// Wine's registry file, whose presence in the prefix folder marks a booted prefix.
inline constexpr const char* prefix_registry_file_name = "system.reg";

// Command: creates the prefix folder in the data folder and runs the flavour's Wine (see
// wine_program) with "wineboot" "--init" on it, waiting for it to end, with "setup-progress"
// events under the step "wine_prefix"; on Linux the prefix is made 64-bit (WINEARCH=win64). After
// a successful boot it waits (at most 20 s) for Wine to write the prefix's registry file, which
// Wine's server does only as it ends. Fails, in this order of checks, with the text of
// wine_program or data_dir; "NAME not found. ADVICE first." ("Whisky's wine64 not found. Install
// Whisky from <address> first." on macOS); "create prefix dir: " and the system's text; "spawn
// wineboot: " and the system's text; or "wineboot failed: it ended with exit status N" (or
// "... with signal 9 (SIGKILL)", see process_exit_text). The prefix folder stays after a failure.
Status setup_wine_prefix(const EventSink& events);

}  // namespace skarnwold
