#include "shell/page_guard.h"

#include <sys/random.h>

#include <cstdlib>

#include "shell/platform.h"

namespace skarnwold {

bool is_own_address(std::string_view uri) {
  if (!uri.starts_with(page_origin)) return false;
  const std::string_view rest = uri.substr(page_origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool is_web_address(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://");
}

std::string random_token() {
  unsigned char bytes[16] = {};
  // Up to 256 bytes come whole from getrandom(2) once the generator is ready, never cut short or
  // interrupted by a signal; anything else means no randomness.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) std::abort();
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char byte : bytes) {
    token += digits[byte >> 4];
    token += digits[byte & 15];
  }
  return token;
}

std::string frame_guard_script(std::string_view channel, const std::string& token) {
  return "(() => {\n"
         "  const channel = window.webkit.messageHandlers." +
         std::string(channel) +
         ";\n"
         "  const post = channel.postMessage.bind(channel);\n"
         "  Object.defineProperty(channel, 'postMessage', {\n"
         "    value: (message) => post('" +
         token +
         "' + message),\n"
         "  });\n"
         "})();\n";
}

}  // namespace skarnwold
