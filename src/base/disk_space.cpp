/*
 * Estimates how much disk space a set of file replacements needs and compares it with what the
 * file system has left. The planned files go through space_needed to give a byte count, and
 * check_free_space sets that count against free_space. Only when the count is too large does it
 * build a message, with both figures worded by readable_size. Nothing is reserved, so the answer
 * describes the moment of the call.
 */
#include "base/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/text.h"

namespace skarnwold {
namespace fs = std::filesystem;

std::uint64_t space_needed(const std::vector<PlannedFile>& files, std::size_t beside_at_once) {
  std::uint64_t growth = 0;
  std::vector<std::uint64_t> replaced;
  for (const PlannedFile& file : files) {
    struct stat status;
    // A missing path, a link or anything else that is not a regular file counts as 0 bytes, so the
    // new file is charged in full. lstat looks at a link itself, not at what it points to.
    const std::uint64_t old_size =
        ::lstat(file.path.c_str(), &status) == 0 && S_ISREG(status.st_mode)
            ? static_cast<std::uint64_t>(status.st_size)
            : 0;
    if (file.size > old_size) growth += file.size - old_size;
    // The growth already holds the excess over the old size, so the smaller size completes the new
    // file. With one file beside at once, 100 to 150 and 300 to 200 bytes give growth 50 and
    // overlaps 100 and 200, so 250.
    replaced.push_back(std::min(file.size, old_size));
  }
  // At least one overlap is counted even when the caller passes 0, but never more than there are
  // files; an empty list needs 0 bytes.
  const std::size_t counted = std::min(std::max<std::size_t>(beside_at_once, 1), replaced.size());
  std::partial_sort(replaced.begin(), replaced.begin() + static_cast<std::ptrdiff_t>(counted),
                    replaced.end(), std::greater<>());
  std::uint64_t beside = 0;
  for (std::size_t index = 0; index < counted; ++index) beside += replaced[index];
  return growth + beside;
}

std::string readable_size(std::uint64_t bytes) {
  char text[32];
  const double value = static_cast<double>(bytes);
  if (bytes >= 1'000'000'000) {
    std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
  } else if (bytes >= 1'000'000) {
    std::snprintf(text, sizeof text, "%.0f MB", value / 1e6);
  } else if (bytes >= 1'000) {
    std::snprintf(text, sizeof text, "%.0f KB", value / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

std::optional<std::uint64_t> free_space(const fs::path& path) {
  fs::path existing = path;
  struct statvfs status;
  // Any failure climbs one folder, which lets a folder not yet made be measured through its
  // parent. The climb ends at an empty path or at the root, which is its own parent.
  while (::statvfs(existing.c_str(), &status) != 0) {
    if (existing.empty() || existing == existing.parent_path()) return std::nullopt;
    existing = existing.parent_path();
  }
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

std::optional<std::string> check_free_space(const fs::path& folder, std::uint64_t needed) {
  const std::optional<std::uint64_t> free = free_space(folder.empty() ? fs::path(".") : folder);
  // Unknown free space lets the caller go ahead, and an exact fit is enough.
  if (!free || needed <= *free) return std::nullopt;
  return "not enough free space in " + path_text(folder) + ": " + readable_size(needed) +
         " needed, " + readable_size(*free) + " free";
}

}  // namespace skarnwold
