#pragma once

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/result.h"

namespace skarnwold::tools {

// One line from the terminal without echo (after showing `prompt` on standard error), or from
// standard input when it is not a terminal, so that scripts can pipe the password in.
inline Result<std::string> read_password(const char* prompt) {
  std::string password;
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal) {
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  const bool read = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!read) return fail("no password given");
  if (password.ends_with('\r')) password.pop_back();
  return password;
}

}  // namespace skarnwold::tools
