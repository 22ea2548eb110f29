#pragma once

// What every fuzz target asserts with: a property that fails prints what broke and aborts, which
// libFuzzer reports as a finding with the input that caused it.
#include <cstdio>
#include <cstdlib>

namespace skarnwold::fuzzing {

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace skarnwold::fuzzing
