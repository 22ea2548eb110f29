// Installing a launcher update on Linux: the bundle is a gzip tar holding the executable
// "skarnwold-launcher", which replaces the running one.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/file_descriptor.h"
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

using Reader = std::unique_ptr<archive, ArchiveDeleter>;

Reader new_reader() {
  Reader reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  return reader;
}

// Moves the reader to the executable's entry.
Status find_executable(archive* reader) {
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return fail("update install: " + archive_text(reader));
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name != executable_name) continue;
    if (archive_entry_filetype(entry) != AE_IFREG) {
      return fail("update install: skarnwold-launcher in the bundle is not a regular file");
    }
    return {};
  }
  return fail("update install: the bundle holds no skarnwold-launcher");
}

// Streams the current entry's data to `descriptor` through a fixed buffer. Fails with the
// archive's or the system's text; an empty executable is refused.
Status copy_entry(archive* reader, int descriptor) {
  constexpr std::size_t buffer_size = 256 * 1024;
  const auto buffer = std::make_unique<char[]>(buffer_size);
  std::uint64_t copied = 0;
  while (true) {
    const la_ssize_t read = archive_read_data(reader, buffer.get(), buffer_size);
    if (read < 0) return fail(archive_text(reader));
    if (read == 0) break;
    if (auto written = write_all(descriptor, {buffer.get(), static_cast<std::size_t>(read)});
        !written) {
      return fail_system("", written.error());
    }
    copied += static_cast<std::uint64_t>(read);
  }
  if (copied == 0) return fail("skarnwold-launcher in the bundle is empty");
  return {};
}

// Removes what an earlier update left beside the executable when it was killed between making a
// temporary file and renaming or unlinking it. A file touched in the last minutes may belong to an
// update running in another launcher, and stays.
void remove_stale_update_files(const std::filesystem::path& folder) {
  std::error_code error;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator entries(folder, error);
       !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (!entries->path().filename().string().starts_with(".skarnwold-launcher-update-")) continue;
    std::error_code kind_error;
    if (!entries->is_regular_file(kind_error) || entries->is_symlink(kind_error)) continue;
    const auto changed = entries->last_write_time(kind_error);
    if (kind_error || now - changed < std::chrono::minutes(10)) continue;
    ::unlink(entries->path().c_str());
  }
}

// Installs the executable from a bundle that `reader` has opened.
Status install_from(archive* reader, const std::filesystem::path& executable) {
  TRY_STATUS(find_executable(reader));
  struct stat current {};
  if (::stat(executable.c_str(), &current) != 0) {
    return fail_system("update install: " + path_text(executable) + ": ", errno);
  }
  if (!S_ISREG(current.st_mode)) {
    return fail("update install: " + path_text(executable) + " is not a regular file");
  }
  // The new executable is written in full beside the old one, flushed, given the old one's
  // permissions and only then renamed over it: the running launcher keeps its file until the one
  // rename, and a failure before it leaves nothing behind.
  remove_stale_update_files(executable.parent_path());
  std::string temporary = (executable.parent_path() / ".skarnwold-launcher-update-XXXXXX").string();
  const int descriptor = ::mkstemp(temporary.data());
  if (descriptor < 0) {
    return fail_system("update install: " + path_text(executable.parent_path()) + ": ", errno);
  }
  Status written = copy_entry(reader, descriptor);
  if (written && ::fchmod(descriptor, current.st_mode & 07777) != 0) {
    written = fail_system("", errno);
  }
  if (written && ::fsync(descriptor) != 0) written = fail_system("", errno);
  if (::close(descriptor) != 0 && written) written = fail_system("", errno);
  if (written && ::rename(temporary.c_str(), executable.c_str()) != 0) {
    written = fail_system("", errno);
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return fail("update install: ", written.error());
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
  Reader reader = new_reader();
  if (archive_read_open_memory(reader.get(), bundle.data(), bundle.size()) != ARCHIVE_OK) {
    return fail("update install: " + archive_text(reader.get()));
  }
  return install_from(reader.get(), executable);
}

Status install_bundle_file(int bundle, const std::filesystem::path& executable) {
  if (::lseek(bundle, 0, SEEK_SET) != 0) {
    return fail_system("update install: read bundle: ", errno);
  }
  Reader reader = new_reader();
  if (archive_read_open_fd(reader.get(), bundle, 256 * 1024) != ARCHIVE_OK) {
    return fail("update install: " + archive_text(reader.get()));
  }
  return install_from(reader.get(), executable);
}

bool can_replace_executable(const std::filesystem::path& executable) {
  const uid_t user = ::geteuid();
  for (const std::filesystem::path& path : {executable, executable.parent_path()}) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || status.st_uid != user) return false;
    if (::access(path.c_str(), W_OK) != 0) return false;
  }
  return true;
}

}  // namespace skarnwold::selfupdate
