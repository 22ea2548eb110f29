/*
 * Carries out a download's file operations in one of two ways: with an empty root, by plain calls
 * on the path as given; otherwise through a BeneathFolder, on the path made relative to the root.
 * Both the root and the opened folder live in a State that copies share. An operation beneath the
 * root gets the folder from opened() first, so a root that cannot be opened shows up as that
 * operation's own failure, or as nothing found or removed where no error is returned.
 * write_small_file builds on open, rename and unlink and so follows the same choice.
 */
#include "net/download_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "base/beneath.h"
#include "base/files.h"
#include "base/text.h"

namespace skarnwold {
namespace fs = std::filesystem;

struct DownloadDisk::State {
  fs::path root;
  std::optional<BeneathFolder> folder;

  bool is_below_root(const fs::path& path) const {
    // Compares text only, without touching the disk: with root /a/b, /a/b/c gives "c" and counts,
    // while /a/b gives "." and /a/x gives "../x", which do not.
    const fs::path inside = relative(path);
    return !inside.empty() && inside != "." && *inside.begin() != "..";
  }
  fs::path relative(const fs::path& path) const { return path.lexically_relative(root); }

  // A failed open is not remembered, so the next call tries again. The pointer stays valid only
  // while the State lives.
  SystemResult<const BeneathFolder*> opened() {
    if (!folder) {
      SystemResult<BeneathFolder> made = BeneathFolder::open(root);
      if (!made) return std::unexpected(made.error());
      folder = std::move(*made);
    }
    return &*folder;
  }
};

DownloadDisk::DownloadDisk(fs::path root) : state_(std::make_shared<State>()) {
  state_->root = std::move(root);
}

const fs::path& DownloadDisk::root() const {
  return state_->root;
}

SystemResult<FileDescriptor> DownloadDisk::open(const fs::path& path, int flags, mode_t mode) {
  if (state_->root.empty()) return FileDescriptor::open(path, flags, mode);
  const BeneathFolder* folder = TRY(state_->opened());
  return folder->open(state_->relative(path), flags, mode);
}

void DownloadDisk::unlink(const fs::path& path) {
  if (state_->root.empty()) {
    ::unlink(path.c_str());
  } else if (SystemResult<const BeneathFolder*> folder = state_->opened(); folder) {
    (void)(*folder)->unlink(state_->relative(path));
  }
}

std::optional<struct stat> DownloadDisk::status(const fs::path& path) {
  struct stat result;
  if (state_->root.empty()) {
    if (::lstat(path.c_str(), &result) != 0) return std::nullopt;
    return result;
  }
  SystemResult<const BeneathFolder*> folder = state_->opened();
  if (!folder) return std::nullopt;
  SystemResult<struct stat> found = (*folder)->status(state_->relative(path));
  if (!found) return std::nullopt;
  return *found;
}

std::uint64_t DownloadDisk::regular_file_size(const fs::path& path) {
  const std::optional<struct stat> found = status(path);
  // A missing file and an empty one both give 0.
  if (!found || !S_ISREG(found->st_mode)) return 0;
  return static_cast<std::uint64_t>(found->st_size);
}

Status DownloadDisk::make_folders(const fs::path& folder) {
  if (state_->root.empty() || !state_->is_below_root(folder)) return create_folders(folder);
  // The root must exist before opened() can open it.
  TRY_STATUS(create_folders(state_->root));
  SystemResult<const BeneathFolder*> beneath = state_->opened();
  if (!beneath) return fail_system("", beneath.error());
  if (SystemResult<void> made = (*beneath)->make_folders(state_->relative(folder)); !made) {
    return fail_system("", made.error());
  }
  return {};
}

void DownloadDisk::remove_folder(const fs::path& folder) {
  // The root itself and folders outside it take the plain route, as in make_folders; rmdir removes
  // only an empty folder.
  if (state_->root.empty() || !state_->is_below_root(folder)) {
    ::rmdir(folder.c_str());
  } else if (SystemResult<const BeneathFolder*> beneath = state_->opened(); beneath) {
    (void)(*beneath)->remove_folder(state_->relative(folder));
  }
}

SystemResult<void> DownloadDisk::rename(const fs::path& from, const fs::path& to) {
  if (state_->root.empty()) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
  }
  const BeneathFolder* folder = TRY(state_->opened());
  return folder->rename(state_->relative(from), state_->relative(to));
}

bool DownloadDisk::write_small_file(const fs::path& path, std::string_view content) {
  if (state_->root.empty()) return static_cast<bool>(write_file_atomically(path, content));
  // One generator for each thread, seeded once: making a std::random_device costs more than the
  // rest of a small file's download does.
  thread_local std::mt19937 generator{std::random_device{}()};
  // Appended piece by piece: "." + a temporary string is what GCC 12 misreads at -O2 as a copy that
  // overlaps itself (-Wrestrict).
  std::string suffix = ".";
  suffix += std::to_string(generator());
  suffix += ".tmp";
  // The temporary file sits in the target's own folder, so the rename need not cross file systems.
  const fs::path temporary =
      path.parent_path() / temporary_name_for(path.filename().string(), ".", suffix);
  // O_EXCL makes the open fail when the name is taken; the early return then leaves that file
  // alone, since this call did not create it.
  SystemResult<FileDescriptor> file = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!file) return false;
  SystemResult<void> written = file->write_all(content);
  // A write error may surface only at close, so its result is checked before the rename puts the
  // file in place.
  if (written) written = file->close();
  if (written) written = rename(temporary, path);
  if (!written) unlink(temporary);
  return static_cast<bool>(written);
}

std::vector<fs::path> missing_folders(fs::path folder) {
  std::vector<fs::path> missing;
  struct stat status;
  // With only /a present, /a/b/c gives /a/b/c, then /a/b. The walk ends at a path that is its own
  // parent, such as /, and at any lstat error but ENOENT. A dangling link counts as present, since
  // lstat looks at the link.
  while (!folder.empty() && folder != folder.parent_path() &&
         ::lstat(folder.c_str(), &status) != 0 && errno == ENOENT) {
    missing.push_back(folder);
    folder = folder.parent_path();
  }
  return missing;
}

}  // namespace skarnwold
