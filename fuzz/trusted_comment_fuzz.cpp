// The trusted comment's reader: any text must give its fields or an error. A version it accepts
// reads as a semantic version without a leading "v", and a comment the release tool writes for
// that version and any file name reads back as exactly that version and name.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "selfupdate/trusted_comment.h"
#include "selfupdate/version.h"

using skarnwold::fuzzing::check;
using namespace skarnwold::selfupdate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const skarnwold::Result<TrustedComment> comment = parse_trusted_comment(text);
  if (!comment || !comment->version) return 0;
  check(!comment->version->starts_with('v'), "the version keeps its leading v");
  check(parse_version(*comment->version).has_value(), "an accepted version does not read");

  // The file name written beside it: the input itself, tabs and line ends and all.
  const std::string written = release_trusted_comment(size, *comment->version, text);
  const skarnwold::Result<TrustedComment> again = parse_trusted_comment(written);
  check(again.has_value(), "the release tool's comment does not read");
  check(again->version == comment->version, "the version does not read back");
  std::string file(text);
  for (char& character : file) {
    if (character == '\t' || character == '\n' || character == '\r') character = ' ';
  }
  check(again->file == file, "the file name does not read back");
  check(written.find('\n') == std::string::npos, "the comment spans two lines");
  return 0;
}
