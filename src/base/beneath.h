#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_descriptor.h"

namespace skarnwold {

// A folder opened once, and every write, rename and deletion beneath it resolved from that
// descriptor so that it cannot leave the folder, whatever links are on disk. The kernel's
// beneath-only resolution (openat2 with RESOLVE_BENEATH) follows links that stay inside and
// refuses, with EXDEV, any path that would climb out through "..", an absolute link or a link
// chain. Where the kernel lacks openat2, paths are walked one component at a time without
// following any link at all (ELOOP or ENOTDIR), which is stricter but just as contained.
//
// Relative paths are the folder's own view: "a/b.txt". Every call returns the system's error
// number; callers word it themselves.
class BeneathFolder {
 public:
  BeneathFolder() = default;

  // Opens `folder` itself. Links in the folder's own path are followed: the folder is the root
  // that the caller chose.
  static SystemResult<BeneathFolder> open(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }
  const FileDescriptor& descriptor() const { return folder_; }

  // open(2) of `relative` beneath the folder, with O_CLOEXEC added. "" or "." is the folder.
  SystemResult<FileDescriptor> open(const std::filesystem::path& relative, int flags,
                                    mode_t mode = 0666) const;
  // Creates the folder `relative`; EEXIST when something is there.
  SystemResult<void> make_folder(const std::filesystem::path& relative, mode_t mode = 0777) const;
  // Creates `relative` and every missing folder above it; an existing folder is fine, a file in
  // the way is ENOTDIR.
  SystemResult<void> make_folders(const std::filesystem::path& relative) const;
  // renameat2(2) between two names beneath the folder; `flags` as renameat2 takes them
  // (RENAME_NOREPLACE, RENAME_EXCHANGE). The names themselves are never followed.
  SystemResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to,
                            unsigned flags = 0) const;
  // Removes the file or link `relative` (the link itself, never what it points to).
  SystemResult<void> unlink(const std::filesystem::path& relative) const;
  // Removes the empty folder `relative`.
  SystemResult<void> remove_folder(const std::filesystem::path& relative) const;
  // Removes `relative` and, for a folder, everything in it. Links are removed, never followed.
  // A missing name is fine.
  SystemResult<void> remove_all(const std::filesystem::path& relative) const;
  // Creates the symbolic link `relative` holding `target`. Nothing checks where it points: see
  // stays_beneath.
  SystemResult<void> symlink(std::string_view target, const std::filesystem::path& relative) const;
  // Creates `to` as a second name of the file `from` (a link at `from` is not followed).
  SystemResult<void> hard_link(const std::filesystem::path& from,
                               const std::filesystem::path& to) const;
  // lstat(2) of `relative`: the entry itself, a link not followed.
  SystemResult<struct stat> status(const std::filesystem::path& relative) const;
  // Whether following `relative` (links on disk included) stays beneath the folder. A path that
  // ends at a missing name counts as staying when everything up to it does. Fails with EXDEV (or
  // ELOOP) when it leaves.
  SystemResult<void> stays_beneath(const std::filesystem::path& relative) const;

 private:
  BeneathFolder(FileDescriptor folder, std::filesystem::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}
  // The folder above `relative`, opened beneath, and the last component's name.
  SystemResult<FileDescriptor> open_parent(const std::filesystem::path& relative,
                                           std::string& name) const;

  FileDescriptor folder_;
  std::filesystem::path path_;
};

// For tests: resolve by walking one component at a time, as on a kernel without openat2.
void use_component_walk_for_testing(bool walk);

// The name of a file of the launcher's own beside `name`: prefix + name + suffix when that fits
// the file system's limit of 255 bytes, otherwise a shortened name with a digest of the whole
// name in it, so that it still fits and two long names do not share it.
std::string temporary_name_for(std::string_view name, std::string_view prefix,
                               std::string_view suffix);

}  // namespace skarnwold
