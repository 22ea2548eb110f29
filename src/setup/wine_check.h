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
// however much it prints nothing blocks; the program is stopped after `limit`. Fails with "exit
// N", "no answer within N ms" or the system's text.
Result<std::string> version_line(const std::filesystem::path& program,
                                 std::chrono::milliseconds limit);

}  // namespace skarnwold
