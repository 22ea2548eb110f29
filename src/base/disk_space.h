#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The sums of free space before a download or an unpacking writes anything.
namespace skarnwold {

// A file about to be written over whatever is at `path` now.
struct PlannedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// The most that writing these files adds to the disk at any moment, when each new file is
// written beside the one it replaces and then renamed over it, and up to `beside_at_once` new
// files may stand complete beside their old copies before their renames (download_many keeps
// several waiting for their turn): every file that grows grows, and the `beside_at_once` largest
// replaced files count twice.
std::uint64_t space_needed(const std::vector<PlannedFile>& files, std::size_t beside_at_once = 1);

// "301 MB", "8.40 GB": a size as a person reads it (decimal units).
std::string readable_size(std::uint64_t bytes);

// The bytes free for an ordinary user on the file system that holds `path` (or its nearest
// existing parent); nothing when it cannot be told.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// Nothing when `needed` bytes fit on the file system of `folder`, otherwise the text
// "not enough free space in FOLDER: NEEDED needed, FREE free".
std::optional<std::string> check_free_space(const std::filesystem::path& folder,
                                            std::uint64_t needed);

}  // namespace skarnwold
