// Installing a launcher update on Linux: the bundle is a gzip tar holding the executable
// "skarnwold-launcher", which replaces the running one.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/text.h"
#include "selfupdate/release.h"

namespace skarnwold::selfupdate {
namespace {

constexpr std::string_view executable_name = "skarnwold-launcher";

struct ArchiveDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};

std::string archive_text(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "unreadable archive";
}

// The content of the executable inside the bundle.
Result<std::string> executable_from_bundle(std::string_view bundle) {
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bundle.data(), bundle.size()) != ARCHIVE_OK) {
    return fail("update install: " + archive_text(reader.get()));
  }
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return fail("update install: " + archive_text(reader.get()));
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name != executable_name) continue;
    if (archive_entry_filetype(entry) != AE_IFREG) {
      return fail("update install: skarnwold-launcher in the bundle is not a regular file");
    }
    std::string content;
    char buffer[65536];
    while (true) {
      const la_ssize_t read = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (read < 0) return fail("update install: " + archive_text(reader.get()));
      if (read == 0) break;
      content.append(buffer, static_cast<std::size_t>(read));
    }
    if (content.empty()) return fail("update install: skarnwold-launcher in the bundle is empty");
    return content;
  }
  return fail("update install: the bundle holds no skarnwold-launcher");
}

Status write_all(int descriptor, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(descriptor, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::string_view platform_name() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Status install_bundle(std::string_view bundle, const std::filesystem::path& executable) {
  const std::string content = TRY(executable_from_bundle(bundle));
  struct stat current {};
  if (::stat(executable.c_str(), &current) != 0) {
    return fail("update install: " + path_text(executable) + ": " + system_error_text(errno));
  }
  if (!S_ISREG(current.st_mode)) {
    return fail("update install: " + path_text(executable) + " is not a regular file");
  }
  // The new executable is written in full beside the old one, flushed, given the old one's
  // permissions and only then renamed over it: the running launcher keeps its file until the one
  // rename, and a failure before it leaves nothing behind.
  std::string temporary = (executable.parent_path() / ".skarnwold-launcher-update-XXXXXX").string();
  const int descriptor = ::mkstemp(temporary.data());
  if (descriptor < 0) {
    return fail("update install: " + path_text(executable.parent_path()) + ": " +
                system_error_text(errno));
  }
  Status written = write_all(descriptor, content);
  if (written && ::fchmod(descriptor, current.st_mode & 07777) != 0) {
    written = fail(system_error_text(errno));
  }
  if (written && ::fsync(descriptor) != 0) written = fail(system_error_text(errno));
  if (::close(descriptor) != 0 && written) written = fail(system_error_text(errno));
  if (written && ::rename(temporary.c_str(), executable.c_str()) != 0) {
    written = fail(system_error_text(errno));
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return fail("update install: " + written.error().message);
  }
  return {};
}

}  // namespace skarnwold::selfupdate
