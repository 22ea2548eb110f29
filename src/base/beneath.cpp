#include "base/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/sha256.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// Set once the kernel has said it has no openat2, or by a test.
std::atomic<bool> walk_only{false};

// The kernel's limit on one name.
constexpr std::size_t name_limit = 255;

// The components of a relative path, "" and "." dropped. An absolute path is refused (EXDEV, as
// the kernel says for an absolute link), a NUL byte names nothing (ENOENT).
SystemResult<std::vector<std::string>> components_of(const fs::path& relative) {
  const std::string& text = relative.native();
  if (text.find('\0') != std::string::npos) return std::unexpected(ENOENT);
  if (!text.empty() && text.front() == '/') return std::unexpected(EXDEV);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string text;
  for (std::size_t index = 0; index < count; ++index) {
    if (!text.empty()) text += '/';
    text += parts[index];
  }
  return text.empty() ? "." : text;
}

SystemResult<FileDescriptor> open_with_kernel(int folder, const std::string& relative, int flags,
                                              mode_t mode) {
  open_how how{};
  how.flags = static_cast<__u64>(static_cast<unsigned>(flags | O_CLOEXEC));
  // The kernel refuses a mode without a file to create. O_TMPFILE includes O_DIRECTORY's bit, so
  // it is compared whole.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced with a ".." step, and the kernel could not tell whether it
  // escaped. A few more tries settle it.
  for (int tries = 0;; ++tries) {
    const long descriptor = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    if (descriptor >= 0) return FileDescriptor(static_cast<int>(descriptor));
    if (errno == EINTR || (errno == EAGAIN && tries < 16)) continue;
    return std::unexpected(errno);
  }
}

// One component at a time, following no link: ".." is refused outright, since without the
// kernel's help a ".." cannot be told apart from a step out of the folder.
SystemResult<FileDescriptor> open_by_walking(int folder, const std::vector<std::string>& parts,
                                             int flags, mode_t mode) {
  FileDescriptor current;
  int at = folder;
  if (parts.empty()) {
    return FileDescriptor::open_at(FileDescriptor(::dup(folder)), ".", flags, mode);
  }
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
    if (parts[index] == "..") return std::unexpected(EXDEV);
    FileDescriptor opened;
    for (;;) {
      const int descriptor =
          ::openat(at, parts[index].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (descriptor >= 0) {
        opened = FileDescriptor(descriptor);
        break;
      }
      if (errno != EINTR) return std::unexpected(errno);
    }
    current = std::move(opened);
    at = current.get();
  }
  if (parts.back() == "..") return std::unexpected(EXDEV);
  for (;;) {
    const int descriptor = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (descriptor >= 0) return FileDescriptor(descriptor);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SystemResult<FileDescriptor> open_beneath(int folder, const std::vector<std::string>& parts,
                                          int flags, mode_t mode) {
  if (!walk_only.load(std::memory_order_relaxed)) {
    SystemResult<FileDescriptor> opened =
        open_with_kernel(folder, joined(parts, parts.size()), flags, mode);
    if (opened || opened.error() != ENOSYS) return opened;
    walk_only.store(true, std::memory_order_relaxed);
  }
  return open_by_walking(folder, parts, flags, mode);
}

SystemResult<void> check(int outcome) {
  if (outcome != 0) return std::unexpected(errno);
  return {};
}

// Removes the entry `name` in the open folder `folder`, and for a folder what it holds first.
// Nothing is followed: each level is opened with O_NOFOLLOW from the one above.
SystemResult<void> remove_tree_at(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(errno);
  const int descriptor =
      ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(descriptor);
  if (listing == nullptr) {
    const int error_number = errno;
    ::close(descriptor);
    return std::unexpected(error_number);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  SystemResult<void> removed;
  for (const std::string& child : names) {
    if (removed) removed = remove_tree_at(::dirfd(listing), child);
  }
  ::closedir(listing);
  if (!removed) return removed;
  return check(::unlinkat(folder, name.c_str(), AT_REMOVEDIR));
}

}  // namespace

void use_component_walk_for_testing(bool walk) {
  walk_only.store(walk);
}

SystemResult<BeneathFolder> BeneathFolder::open(const fs::path& folder) {
  FileDescriptor descriptor = TRY(FileDescriptor::open(folder, O_PATH | O_DIRECTORY));
  return BeneathFolder(std::move(descriptor), folder);
}

SystemResult<FileDescriptor> BeneathFolder::open(const fs::path& relative, int flags,
                                                 mode_t mode) const {
  const std::vector<std::string> parts = TRY(components_of(relative));
  return open_beneath(folder_.get(), parts, flags, mode);
}

namespace {

// The components of the folder that holds `relative`, and its last name in `name`.
SystemResult<std::vector<std::string>> parent_parts(const fs::path& relative, std::string& name) {
  std::vector<std::string> parts = TRY(components_of(relative));
  // The folder itself has no name in it to act on.
  if (parts.empty()) return std::unexpected(EINVAL);
  name = parts.back();
  if (name == "..") return std::unexpected(EXDEV);
  parts.pop_back();
  return parts;
}

}  // namespace

SystemResult<FileDescriptor> BeneathFolder::open_parent(const fs::path& relative,
                                                        std::string& name) const {
  const std::vector<std::string> parts = TRY(parent_parts(relative, name));
  return open_beneath(folder_.get(), parts, O_PATH | O_DIRECTORY, 0);
}

SystemResult<void> BeneathFolder::make_folder(const fs::path& relative, mode_t mode) const {
  std::string name;
  const FileDescriptor parent = TRY(open_parent(relative, name));
  return check(::mkdirat(parent.get(), name.c_str(), mode));
}

SystemResult<void> BeneathFolder::make_folders(const fs::path& relative) const {
  const std::vector<std::string> parts = TRY(components_of(relative));
  // Most often the folder is there already.
  if (parts.empty() || open(relative, O_PATH | O_DIRECTORY)) return {};
  for (std::size_t count = 1; count <= parts.size(); ++count) {
    const std::string prefix = joined(parts, count);
    SystemResult<void> made = make_folder(prefix);
    if (made) continue;
    if (made.error() != EEXIST) return made;
    // Something is there already: fine when it is a folder beneath (a link to one included).
    SystemResult<FileDescriptor> existing = open(prefix, O_PATH | O_DIRECTORY);
    if (!existing) return std::unexpected(existing.error() == ELOOP ? ENOTDIR : existing.error());
  }
  return {};
}

SystemResult<void> BeneathFolder::rename(const fs::path& from, const fs::path& to,
                                         unsigned flags) const {
  std::string from_name;
  std::string to_name;
  const std::vector<std::string> from_parts = TRY(parent_parts(from, from_name));
  const std::vector<std::string> to_parts = TRY(parent_parts(to, to_name));
  const FileDescriptor from_parent =
      TRY(open_beneath(folder_.get(), from_parts, O_PATH | O_DIRECTORY, 0));
  // Both names are most often in one folder, opened once.
  std::optional<FileDescriptor> other_parent;
  if (to_parts != from_parts) {
    other_parent = TRY(open_beneath(folder_.get(), to_parts, O_PATH | O_DIRECTORY, 0));
  }
  const int to_folder = other_parent ? other_parent->get() : from_parent.get();
  return check(
      ::renameat2(from_parent.get(), from_name.c_str(), to_folder, to_name.c_str(), flags));
}

SystemResult<void> BeneathFolder::unlink(const fs::path& relative) const {
  std::string name;
  const FileDescriptor parent = TRY(open_parent(relative, name));
  return check(::unlinkat(parent.get(), name.c_str(), 0));
}

SystemResult<void> BeneathFolder::remove_folder(const fs::path& relative) const {
  std::string name;
  const FileDescriptor parent = TRY(open_parent(relative, name));
  return check(::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR));
}

SystemResult<void> BeneathFolder::remove_all(const fs::path& relative) const {
  std::string name;
  SystemResult<FileDescriptor> parent = open_parent(relative, name);
  if (!parent)
    return parent.error() == ENOENT ? SystemResult<void>{} : std::unexpected(parent.error());
  // remove_tree_at needs a descriptor it can read through, not an O_PATH one.
  const int readable = ::openat(parent->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return std::unexpected(errno);
  const FileDescriptor folder(readable);
  return remove_tree_at(folder.get(), name);
}

SystemResult<void> BeneathFolder::symlink(std::string_view target, const fs::path& relative) const {
  std::string name;
  const FileDescriptor parent = TRY(open_parent(relative, name));
  const std::string text(target);
  return check(::symlinkat(text.c_str(), parent.get(), name.c_str()));
}

SystemResult<void> BeneathFolder::hard_link(const fs::path& from, const fs::path& to) const {
  std::string from_name;
  std::string to_name;
  const FileDescriptor from_parent = TRY(open_parent(from, from_name));
  const FileDescriptor to_parent = TRY(open_parent(to, to_name));
  return check(::linkat(from_parent.get(), from_name.c_str(), to_parent.get(), to_name.c_str(), 0));
}

SystemResult<struct stat> BeneathFolder::status(const fs::path& relative) const {
  std::string name;
  const FileDescriptor parent = TRY(open_parent(relative, name));
  struct stat result;
  if (::fstatat(parent.get(), name.c_str(), &result, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  return result;
}

SystemResult<void> BeneathFolder::stays_beneath(const fs::path& relative) const {
  // The walk follows no link, so it cannot tell where one leads: every link counts as leaving.
  if (walk_only.load(std::memory_order_relaxed)) {
    SystemResult<struct stat> found = status(relative);
    if (found && S_ISLNK(found->st_mode)) return std::unexpected(ELOOP);
  }
  SystemResult<FileDescriptor> opened = open(relative, O_PATH);
  if (opened || opened.error() == ENOENT) return {};
  return std::unexpected(opened.error());
}

std::string temporary_name_for(std::string_view name, std::string_view prefix,
                               std::string_view suffix) {
  if (prefix.size() + name.size() + suffix.size() <= name_limit) {
    return std::string(prefix) + std::string(name) + std::string(suffix);
  }
  // The start of the name, cut before a UTF-8 continuation byte so the result stays readable,
  // then a digest of the whole name so that two long names with the same start differ.
  // Appended rather than prefixed with operator+, which GCC 12 misreads at -O2 as a copy that
  // overlaps itself (-Wrestrict).
  std::string digest = "~";
  digest += std::string_view(sha256_hex(name)).substr(0, 16);
  std::size_t keep = name_limit - prefix.size() - suffix.size() - digest.size();
  keep = std::min(keep, name.size());
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(prefix) + std::string(name.substr(0, keep)) + digest + std::string(suffix);
}

}  // namespace skarnwold
