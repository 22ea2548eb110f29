// Unpacking the client zip archive into a folder: whatever the archive holds, nothing may be
// written outside the destination, and nothing but folders and regular files inside it. Each input
// is unpacked into a fresh folder that sits beside a sentinel folder; afterwards the surroundings
// must be exactly as they were.
#include <filesystem>

#include "extraction_workspace.h"
#include "setup/client_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static skarnwold::fuzzing::ExtractionWorkspace workspace("client-download.zip", "data");
  workspace.prepare(data, size);
  const fs::path& destination = workspace.destination();

  (void)skarnwold::extract_client_archive({}, workspace.archive(), destination);

  workspace.check_surroundings();
  // The client archive may hold no links at all.
  workspace.check_destination(/*links_allowed=*/false);
  fs::remove_all(destination);
  return 0;
}
