// Unpacking the client zip archive into a folder: whatever the archive holds, nothing may be
// written outside the destination, and nothing but folders and regular files inside it. Each input
// is unpacked into a fresh folder that sits beside a sentinel folder; afterwards the surroundings
// must be exactly as they were.
#include <filesystem>

#include "extraction_workspace.h"
#include "setup/client_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  using skarnwold::fuzzing::check;
  static skarnwold::fuzzing::ExtractionWorkspace workspace("client-download.zip", "data");
  workspace.prepare(data, size);
  const fs::path& destination = workspace.destination();

  (void)skarnwold::extract_client_archive({}, workspace.archive(), destination);

  workspace.check_surroundings();
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(destination)) {
    check(entry.is_directory() || (entry.is_regular_file() && !entry.is_symlink()),
          "an entry became something other than a folder or a regular file");
  }
  fs::remove_all(destination);
  return 0;
}
