#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace skarnwold::selfupdate {

// A semantic version: MAJOR.MINOR.PATCH with an optional pre-release ("-rc.1"); build metadata
// ("+abc") is read and ignored, as precedence ignores it.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;
};

// Reads "1.2.3", "v1.2.3", "1.2.3-beta.2+build.5". Fails with "invalid version: TEXT" for
// anything else (missing parts, leading zeros, empty identifiers).
Result<SemanticVersion> parse_version(std::string_view text);

// Negative, zero or positive as `left` precedes, equals or follows `right` by semantic-version
// precedence (a pre-release precedes its release).
int compare_versions(const SemanticVersion& left, const SemanticVersion& right);

}  // namespace skarnwold::selfupdate
