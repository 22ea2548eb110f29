#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "base/text.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// A path holding a NUL byte names no file: the system would only see the part before it.
bool stat_path(const fs::path& path, struct stat* status) {
  return path.native().find('\0') == std::string::npos && ::stat(path.c_str(), status) == 0;
}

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
  if (!is_folder(path)) return fail(system_error_text(ENOTDIR));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return fail(system_error_text(errno));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(descriptor);
      return fail(system_error_text(error_number));
    }
    if (count == 0) break;
    content.append(buffer, static_cast<size_t>(count));
  }
  ::close(descriptor);
  return content;
}

Status write_file_atomically(const fs::path& path, std::string_view content) {
  // A name of our own beside the target, so that the rename stays within one file system.
  std::random_device random;
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." +
                                                   std::to_string(random()) + ".tmp");
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (descriptor < 0) return fail(system_error_text(errno));
  auto give_up = [&](int error_number) {
    ::close(descriptor);
    ::unlink(temporary.c_str());
    return fail(system_error_text(error_number));
  };
  while (!content.empty()) {
    const ssize_t count = ::write(descriptor, content.data(), content.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    content.remove_prefix(static_cast<size_t>(count));
  }
  if (::fsync(descriptor) != 0) return give_up(errno);
  if (::close(descriptor) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    return fail(system_error_text(error_number));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    return fail(system_error_text(error_number));
  }
  return {};
}

}  // namespace skarnwold
