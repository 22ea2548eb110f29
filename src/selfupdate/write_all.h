#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace skarnwold::selfupdate {

// Writes all of `content` to `descriptor`, resuming after short writes and interruptions. Fails
// with the system's text.
inline Status write_all(int descriptor, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(descriptor, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace skarnwold::selfupdate
