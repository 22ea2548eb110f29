/*
 * Keeps one small text file in the cache folder that ties an index digest and a file count to a
 * game folder. Reading treats every failure or malformed field as "no stamp", and writing ignores
 * errors, while dropping reports them, because a stamp left standing would still be believed.
 */
#include "paths/clean_stamp.h"

#include <charconv>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view clean_stamp_file = "patch-clean.txt";

}  // namespace

std::optional<CleanStamp> read_clean_stamp(const fs::path& game_folder) {
  const Result<fs::path> folder = cache_dir();
  if (!folder) return std::nullopt;
  const Result<std::string> text = read_file(*folder / clean_stamp_file);
  if (!text) return std::nullopt;
  // "INDEX COUNT\nGAME_FOLDER"
  const std::size_t space = text->find(' ');
  const std::size_t line = text->find('\n');
  // The first blank must come before the first line feed; otherwise the blank found belongs to the
  // folder's path and the count is missing.
  if (space == std::string::npos || line == std::string::npos || space > line) return std::nullopt;
  if (text->substr(line + 1) != game_folder.string()) return std::nullopt;
  CleanStamp stamp{.index = text->substr(0, space)};
  const std::string count = text->substr(space + 1, line - space - 1);
  // The whole field must be a number: "12x" stops at the "x" and is refused, as is an empty field.
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), stamp.files);
  if (error != std::errc() || end != count.data() + count.size()) return std::nullopt;
  return stamp;
}

// The index must hold no blank, since the reader ends it at the first one.
void write_clean_stamp(const fs::path& game_folder, const CleanStamp& stamp) {
  const Result<fs::path> folder = cache_dir();
  if (!folder) return;
  (void)write_file_atomically(
      *folder / clean_stamp_file,
      stamp.index + " " + std::to_string(stamp.files) + "\n" + game_folder.string());
}

Status drop_clean_stamp() {
  const fs::path folder = TRY(cache_dir());
  std::error_code error;
  // Removing a file that is not there sets no error, so only a real failure is reported.
  fs::remove(folder / clean_stamp_file, error);
  if (error) return fail("drop the launch check's stamp: " + error.message());
  return {};
}

}  // namespace skarnwold
