#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// The trusted comment of a launcher release's signature: the part of a minisign signature file
// that the key signs along with the bundle, and so the place where the release tool states which
// version and which file it signed.
namespace skarnwold::selfupdate {

struct TrustedComment {
  // The signed version, without a leading "v"; nothing in a comment written before versions were
  // signed.
  std::optional<std::string> version;
  std::optional<std::string> file;
};

// The comment the release tool signs: "timestamp:N", "version:V" and "file:NAME" separated by
// tabs, then minisign's "hashed" marker, such as
// "timestamp:1767261600\tversion:0.4.1\tfile:skarnwold-launcher-0.4.1-linux-x86_64.tar.gz\thashed".
// Tabs and line ends in the file name become blanks, so that every field stays one field.
std::string release_trusted_comment(std::uint64_t timestamp, std::string_view version,
                                    std::string_view file_name);

// Reads a trusted comment of tab-separated fields in any order: "name:value" fields (the value
// runs to the next tab and may hold ":") and bare words such as "hashed". Fields of other names
// (the timestamp among them) are ignored, so that minisign's own comments read too. Fails with
// "trusted comment: ..." when a field is named twice or "version" is not a semantic version.
Result<TrustedComment> parse_trusted_comment(std::string_view text);

}  // namespace skarnwold::selfupdate
