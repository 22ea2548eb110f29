#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/file_descriptor.h"
#include "base/result.h"

// Where a download touches the disk: plain paths, or, when the download names a root folder, every
// open, folder, rename and removal resolved beneath that folder (BeneathFolder) so that no link on
// disk can carry it elsewhere. Paths stay absolute for the callers' texts; they are made relative
// here.
namespace skarnwold {

class DownloadDisk {
 public:
  // The root folder is opened at the first operation that needs it. Copies share that one
  // descriptor, so that the downloads of one call beneath one folder hold it once, however many
  // of them wait.
  explicit DownloadDisk(std::filesystem::path root);

  const std::filesystem::path& root() const;

  SystemResult<FileDescriptor> open(const std::filesystem::path& path, int flags,
                                    mode_t mode = 0666);
  // Errors are ignored: the callers remove what may or may not be there.
  void unlink(const std::filesystem::path& path);
  // lstat, beneath the root when there is one.
  std::optional<struct stat> status(const std::filesystem::path& path);
  // The length of a regular file at `path`; a link or anything else counts as nothing.
  std::uint64_t regular_file_size(const std::filesystem::path& path);
  // Creates `folder` and the folders above it; the root itself is made the ordinary way.
  Status make_folders(const std::filesystem::path& folder);
  void remove_folder(const std::filesystem::path& folder);
  SystemResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Writes a small file whole, by a temporary name and a rename, so that it holds the old or the
  // new content; false when it could not be written.
  bool write_small_file(const std::filesystem::path& path, std::string_view content);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The folders on the way to `folder` that do not exist yet, deepest first.
std::vector<std::filesystem::path> missing_folders(std::filesystem::path folder);

}  // namespace skarnwold
