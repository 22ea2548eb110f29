#pragma once

#include "base/result.h"
#include "records/records.h"

// What is in place for playing: Whisky with its Wine, the Wine prefix, the game client and the
// login server file. Every call looks at the disk afresh and changes nothing (data_dir aside, which
// creates the data folder when it is missing).
namespace skarnwold {

// Command: one flag per setup step, `ready` when all four hold, the Whisky download address, the
// game folder, and what the first step found of Wine (see check_wine). Fails with the text of
// wine_program, data_dir or eq_dir; missing or unreadable files only clear a flag.
Result<SetupState> get_setup_state();

// Command: the five rows "whisky" ("wine" on Linux), "wine_prefix", "client_dir", "client_files",
// "eqhost" in that order, and `ready` when all are ok. Fails with the text of wine_program (always
// asked first), data_dir or eq_dir.
Result<PreflightReport> get_preflight();

// Command: starts the browser program with the Whisky download address and returns without
// waiting for it. Fails with "open browser: " and the system's text when it cannot start.
Status open_whisky_download();

// Command: as open_whisky_download, with the Wine download page (Linux, when the distribution has
// no package the launcher knows).
Status open_wine_download();

// Shows the folder of the launcher's logs (see state_dir) in the system's file browser (the open
// program with the folder's path), creating the folder first. The opener either fails at once
// (nothing to open folders with: xdg-open ends with status 3) or hands the folder on and ends, so
// its exit is awaited for at most 5 s. A failure is told in words with the folder's path, so that
// the player can go there by hand, and the technical cause after "Details: open logs folder: ".
Status open_logs_folder();

}  // namespace skarnwold
