#pragma once

#include <optional>

#include "base/result.h"
#include "records/records.h"

namespace skarnwold {

// Command: the character whose settings file "<name>_Skarnwold.ini" in the game folder was
// modified last (the entry's own time, links not followed; the first listed wins a tie). Names
// that are not UTF-8, start with "UI_" or contain ".bak" are passed over, as are entries whose
// details cannot be read. Nothing when the game folder is missing or holds no such file. Fails with
// eq_dir's text, or "read eq dir: " and the system's text when the folder cannot be listed.
Result<std::optional<LastCharacter>> get_last_character();

}  // namespace skarnwold
