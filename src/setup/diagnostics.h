#pragma once

#include "base/result.h"
#include "records/records.h"

namespace skarnwold {

// Command: what a helper needs to know about this launcher: its version, the platform, its
// folders and the free space on them, whether the flavour's Wine (Whisky's on macOS) is there and
// which version it is, and the last failures the launcher's log holds. Fails only with the text of
// data_dir or wine_program; anything else that cannot be read is left empty.
Result<Diagnostics> get_diagnostics();

}  // namespace skarnwold
