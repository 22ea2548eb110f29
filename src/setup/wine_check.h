#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "paths/paths.h"

namespace skarnwold {

// How long a Wine program may take to print its version before it counts as not working.
inline constexpr std::chrono::seconds wine_version_time_limit{10};

// The first setup step's look at the flavour's Wine.
struct WineCheck {
  WineProgram program;
  // macOS: the Whisky application and its wine64 exist. Linux: a Wine program was found and its
  // "--version" ended well within wine_version_time_limit.
  bool installed = false;
  std::string version;  // the first line of "--version" (Linux only); empty when none
  std::string problem;  // Linux: why a Wine that was found does not count; empty otherwise
  std::string package;  // Linux: the distribution's install command, or empty (see settings)
};

// Looks at the flavour's Wine (on macOS only once the Whisky application is there). Fails only
// with wine_program's text.
Result<WineCheck> check_wine();

// The first line `program --version` prints, trimmed, read from an unnamed temporary file so that
// however much it prints nothing blocks; the program is stopped after `limit`. Fails with how it
// ended ("exit status 4", "signal 9 (SIGKILL)", see process_exit_text), "no answer within N ms" or
// the system's text.
Result<std::string> version_line(const std::filesystem::path& program,
                                 std::chrono::milliseconds limit);

// Whether a --version line is Wine's: "wine-" and a version number ("wine-9.0", "wine-8.0.2
// (Debian 8.0.2-1)", "wine-9.0-rc3 (Staging)").
bool is_wine_version(std::string_view line);

// Command set_wine_program: keeps the player's choice of Wine (see set_wine_program in paths.h)
// only when the program answers its --version as Wine does. Fails with set_wine_program's texts,
// or with "PROGRAM is not Wine: asked for its version, it answered "LINE"." (or "answered
// nothing", "ended with exit status 2", ...) and what to choose instead; nothing is saved then. An
// empty path forgets the choice as before.
Result<std::string> choose_wine_program(std::string_view path);

}  // namespace skarnwold
