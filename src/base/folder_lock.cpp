#include "base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace skarnwold {

SystemResult<FolderLock> FolderLock::acquire(const std::filesystem::path& folder, Wait wait) {
  FileDescriptor descriptor = TRY(FileDescriptor::open(folder, O_RDONLY | O_DIRECTORY));
  const int operation = wait == Wait::never ? LOCK_EX | LOCK_NB : LOCK_EX;
  while (::flock(descriptor.get(), operation) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return FolderLock(std::move(descriptor));
}

}  // namespace skarnwold
