// skarnwold-document-fetch manifest|release URL
//
// Fetches one document the way the launcher does (the patch manifest through fetch_manifest, with
// PATCH_BASE_URL set to URL; the release document through check_for_update) and prints the
// outcome, for bench/document_limits.sh, which measures its peak memory.
#include <cstdlib>
#include <iostream>
#include <string>

#include "patcher/manifest.h"
#include "selfupdate/release.h"

int main(int argc, char** argv) {
  using namespace skarnwold;
  const std::string kind = argc == 3 ? argv[1] : "";
  if (kind == "manifest") {
    ::setenv("SKARNWOLD_PATCH_BASE_URL", argv[2], 1);
    Result<Manifest> manifest = fetch_manifest();
    std::cout << (manifest ? "read " + std::to_string(manifest->files.size()) + " files"
                           : manifest.error().message)
              << "\n";
    return 0;
  }
  if (kind == "release") {
    Result<std::optional<selfupdate::Release>> release =
        selfupdate::check_for_update(argv[2], "0.4.0", selfupdate::platform_name());
    std::cout << (release ? (release->has_value() ? "offered " + (*release)->version : "nothing")
                          : release.error().message)
              << "\n";
    return 0;
  }
  std::cerr << "usage: skarnwold-document-fetch manifest|release URL\n";
  return 2;
}
