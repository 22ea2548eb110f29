#include "base/writeback.h"

#include <fcntl.h>

#include <sys/types.h>

namespace skarnwold {

void start_writeback(int descriptor, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  (void)::sync_file_range(descriptor, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)descriptor;
  (void)offset;
  (void)length;
#endif
}

}  // namespace skarnwold
