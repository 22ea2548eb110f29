#pragma once

#include <string>

#include "base/result.h"

namespace skarnwold {

// The content of the client's login server file: "[LoginServer]", CR LF, "Host=" and the login
// server setting, CR LF.
std::string login_server_file_content();

// Command: writes the login server file into the game folder, creating the folder with its parents
// when missing and replacing whatever the file held. Fails with eq_dir's text, "create eq dir: " or
// "write eqhost: " followed by the system's text.
Status setup_eqhost();

}  // namespace skarnwold
