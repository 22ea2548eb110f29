#include "base/process.h"
#include "outside/settings.h"
#include "shell/platform.h"

namespace skarnwold {

Status open_in_browser(const std::string& url) {
  // Only web addresses: the opener would otherwise show local files or start the handler of any
  // scheme, and an address starting with "-" would read as an option of the opener.
  const bool web = url.starts_with("https://") || url.starts_with("http://");
  const bool plain = url.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
  if (!web || !plain) return fail("open url: only http and https addresses can be opened");
  TRY(start_detached(ProcessSpec{.program = settings::open_program(), .arguments = {url}}));
  return {};
}

}  // namespace skarnwold
