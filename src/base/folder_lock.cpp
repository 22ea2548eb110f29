/*
 * Takes an exclusive flock on an opened folder or file and hands back the descriptor inside a
 * FolderLock, whose lifetime is then the lock's.
 */
#include "base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace skarnwold {

namespace {

SystemResult<void> lock(const FileDescriptor& descriptor, FolderLock::Wait wait) {
  const int operation = wait == FolderLock::Wait::never ? LOCK_EX | LOCK_NB : LOCK_EX;
  while (::flock(descriptor.get(), operation) != 0) {
    // A signal can interrupt the wait with EINTR, which says nothing about the lock, so the call
    // is repeated.
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

}  // namespace

SystemResult<FolderLock> FolderLock::acquire(const std::filesystem::path& folder, Wait wait) {
  FileDescriptor descriptor = TRY(FileDescriptor::open(folder, O_RDONLY | O_DIRECTORY));
  TRY(lock(descriptor, wait));
  return FolderLock(std::move(descriptor));
}

SystemResult<FolderLock> FolderLock::acquire_file(const std::filesystem::path& file, Wait wait) {
  FileDescriptor descriptor = TRY(FileDescriptor::open(file, O_RDWR | O_CREAT | O_NOFOLLOW));
  TRY(lock(descriptor, wait));
  return FolderLock(std::move(descriptor));
}

}  // namespace skarnwold
