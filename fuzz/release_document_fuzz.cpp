// The release document's reader: any bytes must give a release or an error. A release it accepts
// has a version the update check can compare (ordered consistently against the running version)
// written without a leading "v".
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "selfupdate/release.h"
#include "selfupdate/version.h"

namespace {
using skarnwold::fuzzing::check;
using namespace skarnwold::selfupdate;

int sign(int value) {
  return (value > 0) - (value < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const SemanticVersion running = *parse_version("0.4.0");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view platform : {platform_name(), std::string_view("darwin-aarch64")}) {
    const skarnwold::Result<Release> release = read_release_document(text, platform);
    if (!release) continue;
    check(!release->version.starts_with('v'), "the version keeps its leading v");
    const skarnwold::Result<SemanticVersion> version = parse_version(release->version);
    check(version.has_value(), "an accepted version does not read");
    check(compare_versions(*version, *version) == 0, "a version is not equal to itself");
    check(sign(compare_versions(*version, running)) == -sign(compare_versions(running, *version)),
          "versions are not ordered consistently");
  }
  return 0;
}
