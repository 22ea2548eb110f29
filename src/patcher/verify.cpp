#include <sys/stat.h>

#include "patcher/patcher.h"
#include "paths/paths.h"

namespace skarnwold {

Result<VerifyReport> verify_install(const CancelFlag* cancel) {
  // Without a game folder there is nothing to verify, whatever the host says.
  const std::filesystem::path game_folder = TRY(eq_dir());
  const InstallCheck check = TRY(check_install(UpdateCheck::changed_files, cancel));
  VerifyReport report{.ok = check.result.files_to_update.empty(),
                      .files_checked = check.files_listed,
                      .entries = {},
                      .repair_bytes = check.result.total_bytes,
                      .version = check.result.manifest_version};
  for (const ManifestFile& file : check.result.files_to_update) {
    struct stat status {};
    // A link counts as present, whatever it leads to: the file is there, but not as released.
    const bool present = ::lstat((game_folder / file.path).c_str(), &status) == 0;
    report.entries.push_back(VerifyEntry{.name = file.path,
                                         .ok = false,
                                         .size = file.size,
                                         .detail = present ? "damaged" : "missing"});
  }
  return report;
}

}  // namespace skarnwold
