// The version given to project() in the top CMakeLists.txt, the one place it is written (or
// SKARNWOLD_VERSION_OVERRIDE, for a build that stands for another release). It is defined in an
// object of its own that CMake writes (version.cpp.in), so that the demo's newer launcher is the
// same build linked with the next version's object.
#pragma once

namespace skarnwold::settings {

extern const char* const version;

}  // namespace skarnwold::settings
