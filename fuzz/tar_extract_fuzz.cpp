// Unpacking a gzip tar archive into a folder: whatever the archive holds, nothing may be written
// outside the destination, and no link left inside it may lead out of it.
#include "base/tar_archive.h"
#include "extraction_workspace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static skarnwold::fuzzing::ExtractionWorkspace workspace("pack.tar.gz", "pack");
  workspace.prepare(data, size);
  if (auto opened = skarnwold::TarGzArchive::open(workspace.archive())) {
    (void)opened->extract_to(workspace.destination());
  }
  workspace.check_surroundings();
  workspace.check_destination(/*links_allowed=*/true);
  std::filesystem::remove_all(workspace.destination());
  return 0;
}
