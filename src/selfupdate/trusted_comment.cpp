/*
 * Writes and reads the tab-separated text that a release signature carries; both directions drop
 * one leading "v" from the version, so that "v0.4.1" and "0.4.1" come out as the same string for
 * callers that compare versions as text.
 */
#include "selfupdate/trusted_comment.h"

#include <set>

#include "selfupdate/version.h"

namespace skarnwold::selfupdate {

std::string release_trusted_comment(std::uint64_t timestamp, std::string_view version,
                                    std::string_view file_name) {
  std::string file(file_name);
  for (char& character : file) {
    if (character == '\t' || character == '\n' || character == '\r') character = ' ';
  }
  // The version is not checked here; one that parse_version cannot read is refused only when the
  // comment is parsed.
  if (version.starts_with('v')) version.remove_prefix(1);
  return "timestamp:" + std::to_string(timestamp) + "\tversion:" + std::string(version) +
         "\tfile:" + file + "\thashed";
}

Result<TrustedComment> parse_trusted_comment(std::string_view text) {
  TrustedComment comment;
  // Every name counts once: a comment that names a version twice would let a reader pick either.
  std::set<std::string, std::less<>> seen;
  while (true) {
    const std::size_t end = text.find('\t');
    const std::string_view field = text.substr(0, end);
    if (const std::size_t colon = field.find(':'); colon != std::string_view::npos) {
      const std::string_view name = field.substr(0, colon);
      const std::string_view value = field.substr(colon + 1);
      // Ignored names count too, so a second "timestamp" also fails.
      if (!seen.emplace(name).second) {
        return fail("trusted comment: the field \"" + std::string(name) + "\" appears twice");
      }
      if (name == "version") {
        if (!parse_version(value)) {
          return fail("trusted comment: invalid version: " + std::string(value));
        }
        comment.version = std::string(value.starts_with('v') ? value.substr(1) : value);
      } else if (name == "file") {
        comment.file = std::string(value);
      }
    }
    // Tested after the field is handled, so that the last one is read; going on would wrap npos +
    // 1 to 0 and read the same text again.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return comment;
}

}  // namespace skarnwold::selfupdate
