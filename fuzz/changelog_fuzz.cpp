// The changelog reader: any text must give a list of entries, one per "## " heading line, each
// member trimmed and, for UTF-8 input, valid UTF-8 that the page's JSON can carry. Line feeds
// alone and carriage return with line feed must give the same entries.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "patcher/patcher.h"

namespace {
using skarnwold::fuzzing::check;

std::size_t heading_lines(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    if (text.substr(start).starts_with("## ")) ++count;
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return count;
}

bool is_trimmed(std::string_view text) {
  return skarnwold::trim_unicode_whitespace(text).size() == text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace skarnwold;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<PatchEntry> entries = parse_changelog(text);
  check(entries.size() == heading_lines(text), "not one entry per heading line");

  for (const PatchEntry& entry : entries) {
    check(is_trimmed(entry.date) && is_trimmed(entry.title) && is_trimmed(entry.body),
          "an entry's member is not trimmed");
  }
  if (!is_valid_utf8(text)) return 0;
  for (const PatchEntry& entry : entries) {
    check(is_valid_utf8(entry.date) && is_valid_utf8(entry.title) && is_valid_utf8(entry.body),
          "UTF-8 input gave a member that is not UTF-8");
  }
  const std::string answer = Json(entries).dump();

  if (text.find('\r') == std::string_view::npos) {
    std::string with_returns;
    for (char character : text) {
      if (character == '\n') with_returns.push_back('\r');
      with_returns.push_back(character);
    }
    check(Json(parse_changelog(with_returns)).dump() == answer,
          "carriage returns before the line feeds changed the entries");
  }
  return 0;
}
