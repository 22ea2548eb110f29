#pragma once

#include <filesystem>

#include "base/file_descriptor.h"
#include "base/result.h"

namespace skarnwold {

// The system's advisory lock (flock) on a folder itself: it holds between threads and between
// processes alike, adds no file to the folder, and is released when the holder is destroyed or its
// process ends. flock locks belong to the open file description, so a second lock of the same
// folder in this process waits or is refused just like one in another process.
class FolderLock {
 public:
  enum class Wait { until_free, never };

  // Opens the folder and takes its lock. With Wait::never a lock held elsewhere fails at once with
  // EWOULDBLOCK; with Wait::until_free the call waits for the holder to let go. Other failures are
  // the system's error number (ENOENT when the folder does not exist).
  static SystemResult<FolderLock> acquire(const std::filesystem::path& folder, Wait wait);

  // The same lock on a small file of its own, created when missing, for a folder that may not
  // exist yet: the file lives elsewhere (a link at its name is refused, ELOOP).
  static SystemResult<FolderLock> acquire_file(const std::filesystem::path& file, Wait wait);

 private:
  explicit FolderLock(FileDescriptor folder) : folder_(std::move(folder)) {}
  FileDescriptor folder_;
};

}  // namespace skarnwold
