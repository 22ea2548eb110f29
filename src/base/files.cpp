#include "base/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "base/file_descriptor.h"
#include "base/text.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// A path holding a NUL byte names no file: the system would only see the part before it.
bool stat_path(const fs::path& path, struct stat* status) {
  return path.native().find('\0') == std::string::npos && ::stat(path.c_str(), status) == 0;
}

// Evaluates a SystemResult; on failure returns the system's text as this function's Error.
#define TRY_SYSTEM(expression)                                           \
  ({                                                                     \
    auto&& _system_result = (expression);                                \
    if (!_system_result) return fail_system("", _system_result.error()); \
    std::move(_system_result).value();                                   \
  })

}  // namespace

bool path_exists(const fs::path& path) {
  struct stat status;
  return stat_path(path, &status);
}

bool is_folder(const fs::path& path) {
  struct stat status;
  return stat_path(path, &status) && S_ISDIR(status.st_mode);
}

Status create_folders(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  // create_directories reports an existing folder as success but an existing file as an error.
  if (error) return fail(error.message());
  if (!is_folder(path)) return fail_system("", ENOTDIR);
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  const FileDescriptor file = TRY_SYSTEM(FileDescriptor::open(path, O_RDONLY));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t count = TRY_SYSTEM(file.read_some(buffer));
    if (count == 0) return content;
    content.append(buffer, count);
  }
}

Status write_whole_file(const fs::path& path, std::string_view content) {
  FileDescriptor file = TRY_SYSTEM(FileDescriptor::open(path, O_WRONLY | O_CREAT | O_TRUNC));
  TRY_SYSTEM(file.write_all(content));
  TRY_SYSTEM(file.close());
  return {};
}

Status write_file_atomically(const fs::path& path, std::string_view content) {
  // A name of our own beside the target, so that the rename stays within one file system.
  std::random_device random;
  // Appended piece by piece: "." + a temporary string is what GCC 12 misreads at -O2 as a copy that
  // overlaps itself (-Wrestrict).
  std::string name = ".";
  name += path.filename().string();
  name += ".";
  name += std::to_string(random());
  name += ".tmp";
  const fs::path temporary = path.parent_path() / name;
  FileDescriptor file = TRY_SYSTEM(FileDescriptor::open(temporary, O_WRONLY | O_CREAT | O_EXCL));
  SystemResult<void> written = file.write_all(content);
  if (written) written = file.sync();
  if (written) written = file.close();
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(errno);
  if (!written) {
    ::unlink(temporary.c_str());
    return fail_system("", written.error());
  }
  return {};
}

bool has_two_second_times(int descriptor) {
  struct statfs file_system;
  return ::fstatfs(descriptor, &file_system) == 0 && file_system.f_type == MSDOS_SUPER_MAGIC;
}

}  // namespace skarnwold
