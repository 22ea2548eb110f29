/*
 * Finds a changelog on disk and cuts its text into dated entries. get_patch_notes settles on one
 * file, refuses text that is not UTF-8, and hands the rest to parse_changelog, which walks it line
 * by line in a single pass. The parser returns every entry it meets; the limit of max_entries is
 * applied afterwards, so it keeps the entries nearest the top of the file.
 */
#include <array>

#include "base/files.h"
#include "base/text.h"
#include "patcher/patcher.h"
#include "paths/paths.h"

namespace skarnwold {

namespace {

constexpr std::size_t max_entries = 8;
constexpr std::string_view heading_marker = "## ";
// A blank, U+2014 EM DASH, a blank.
constexpr std::string_view date_title_separator = " \xE2\x80\x94 ";

std::string trimmed(std::string_view text) {
  return std::string(trim_unicode_whitespace(text));
}

}  // namespace

std::vector<PatchEntry> parse_changelog(std::string_view text) {
  std::vector<PatchEntry> entries;
  bool in_entry = false;
  PatchEntry current;
  std::string body;
  bool body_empty = true;
  // An entry's end shows only when the next heading or the end of the text arrives, so this runs
  // in both places. Before the first heading it does nothing, which drops any introduction.
  auto complete = [&] {
    if (!in_entry) return;
    current.body = trimmed(body);
    entries.push_back(std::move(current));
  };

  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a line feed; the text must then be emptied here, since npos + 1 wraps
    // to 0 and the same line would be read forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A carriage return belongs to the line ending only when a line feed follows it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    // A deeper heading such as "### Fixes" does not match, as its third character is not a blank,
    // and stays in the body.
    if (line.starts_with(heading_marker)) {
      complete();
      const std::string_view heading = line.substr(heading_marker.size());
      // Only the first separator splits: "## A — B — C" gives the date "A" and the title "B — C".
      const std::size_t separator = heading.find(date_title_separator);
      current = PatchEntry{};
      if (separator == std::string_view::npos) {
        current.date = trimmed(heading);
      } else {
        current.date = trimmed(heading.substr(0, separator));
        current.title = trimmed(heading.substr(separator + date_title_separator.size()));
      }
      in_entry = true;
      body.clear();
      body_empty = true;
    } else if (in_entry) {
      if (!body_empty) body.push_back('\n');
      body.append(line);
      body_empty = false;
    }
  }
  complete();
  return entries;
}

Result<std::vector<PatchEntry>> get_patch_notes() {
  const std::filesystem::path game_folder = TRY(eq_dir());
  const std::optional<std::filesystem::path> home = home_dir();
  if (!home) return fail("could not resolve home directory");
  const std::array candidates{
      game_folder / "CHANGELOG.md",
      *home / "skarnwold-dist/CHANGELOG.md",
      *home / "Games/everquest_rof2/CHANGELOG.md",
  };
  const std::filesystem::path* chosen = nullptr;
  // The first file that exists is final: if it cannot be read, the call fails and the later
  // candidates are not tried.
  for (const std::filesystem::path& candidate : candidates) {
    if (path_exists(candidate)) {
      chosen = &candidate;
      break;
    }
  }
  if (chosen == nullptr) return fail("CHANGELOG.md not found");
  Result<std::string> text = read_file(*chosen);
  if (!text) return fail("read changelog: ", text.error());
  if (!is_valid_utf8(*text)) return fail("read changelog: stream did not contain valid UTF-8");

  std::vector<PatchEntry> entries = parse_changelog(*text);
  // Without the size test, resize would pad a short list with empty entries.
  if (entries.size() > max_entries) entries.resize(max_entries);
  return entries;
}

}  // namespace skarnwold
