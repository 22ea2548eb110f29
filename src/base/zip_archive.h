#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// libzip's archive handle, declared here so that only zip_archive.cpp includes libzip.
struct zip;

// Reading zip archives over libzip, entry by entry, with Zip64 (archives and entries over 4 GiB).
// Only the archive's directory is held in memory; entry data is streamed through a buffer the
// caller owns.
namespace skarnwold {

// One entry of the archive's directory.
struct ZipEntry {
  std::uint64_t index = 0;
  // The stored name as UTF-8 (libzip converts names stored in the old IBM code page).
  std::string name;
  // True when the stored name holds a NUL byte. libzip shows such a byte as a blank in `name`, so
  // the archive's directory is read once more to find them.
  bool name_has_nul = false;
  // The uncompressed size as the directory records it.
  std::uint64_t size = 0;

  // A folder entry: its stored name ends in "/" or "\".
  bool is_folder() const;
  // Where the entry belongs below a destination folder: nothing when the name holds a NUL byte,
  // is absolute, or has ".." parts that climb above the destination (see safe_relative_path).
  std::optional<std::filesystem::path> relative_path() const;
};

// The relative path a stored entry name stands for, with "/" and "\" both taken as separators:
// empty and "." parts are dropped and ".." removes the part before it. Nothing when the name starts
// with a separator (absolute), when a ".." would climb above the destination, or when no part is
// left. The result never holds "..", "." or an empty part.
std::optional<std::filesystem::path> safe_relative_path(std::string_view stored_name);

class ZipArchive {
 public:
  // Reads the directory of the archive open for reading at `descriptor`, which the archive then
  // owns (it is closed on failure too). Fails with libzip's text, such as "Not a zip archive".
  static Result<ZipArchive> from_descriptor(int descriptor);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive();

  std::uint64_t entry_count() const;

  // The entry at `index` (0 to entry_count() - 1). Fails with libzip's text for an entry that
  // cannot be read: beyond the directory, encrypted, or compressed by a method libzip lacks.
  Result<ZipEntry> entry(std::uint64_t index) const;

  // Streams the entry's uncompressed data to `descriptor` through `buffer`, checking its CRC.
  // Fails with libzip's text for a damaged entry or the system's text for a failed write; the
  // bytes written up to then stay.
  Status copy_to(std::uint64_t index, int descriptor, std::span<char> buffer) const;

 private:
  ::zip* archive_ = nullptr;
  // Indices of the entries whose stored names hold a NUL byte, sorted.
  std::vector<std::uint64_t> names_with_nul_;

  ZipArchive(::zip* archive, std::vector<std::uint64_t> names_with_nul);
};

}  // namespace skarnwold
