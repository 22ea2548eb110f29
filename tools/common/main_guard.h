#pragma once

#include <cstdio>
#include <exception>

// The last line of defence of each program's main: the code below reports its failures as values,
// but a library call can still throw (std::filesystem, the standard containers). Such an exception
// becomes one line "PROGRAM: TEXT" on standard error and exit status 1, never a terminate() with
// an abort and a core file.
namespace skarnwold::tools {

template <typename Body>
int run_guarded(const char* program, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", program, error.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected failure\n", program);
  }
  return 1;
}

}  // namespace skarnwold::tools
