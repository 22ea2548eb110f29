#include "mods/pack_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/text.h"

namespace skarnwold {

Result<PackLock> PackLock::acquire(const std::filesystem::path& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return fail("lock pack dir: " + system_error_text(errno));
  // flock locks belong to the open file description, so a second open of the same folder in this
  // process is refused just like one in another process.
  int status;
  do {
    status = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (status != 0 && errno == EINTR);
  if (status != 0) {
    const int error_number = errno;
    ::close(descriptor);
    if (error_number == EWOULDBLOCK) return fail("a download of this pack is already running");
    return fail("lock pack dir: " + system_error_text(error_number));
  }
  return PackLock(descriptor);
}

PackLock::PackLock(PackLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

PackLock::~PackLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace skarnwold
