#include "base/tar_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/relative_path.h"
#include "base/text.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// How much of the compressed file is read at a time.
constexpr size_t read_block_size = 128 * 1024;

struct ReadDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriteDeleter {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
using ArchiveReader = std::unique_ptr<archive, ReadDeleter>;
using ArchiveWriter = std::unique_ptr<archive, WriteDeleter>;

std::string error_of(archive* handle) {
  const char* text = archive_error_string(handle);
  if (text != nullptr) return text;
  const int error_number = archive_errno(handle);
  return error_number != 0 ? system_error_text(error_number) : "unknown archive error";
}

// The components of an entry name with "" and "." dropped, or nothing when the name is absolute
// or climbs out with "..". Names are taken as written: nothing on disk is consulted.
std::optional<std::vector<std::string>> contained_components(std::string_view name) {
  const auto parts = safe_relative_parts(name);
  if (!parts) return std::nullopt;
  return std::vector<std::string>(parts->begin(), parts->end());
}

// True when a symbolic link at `entry` (components below the destination) with this target
// stays inside the destination when its target is followed by name.
bool link_target_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string_view> position;
  for (size_t index = 0; index + 1 < entry.size(); ++index) position.push_back(entry[index]);
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view component = target.substr(start, end - start);
    if (component == "..") {
      if (position.empty()) return false;
      position.pop_back();
    } else if (!component.empty() && component != ".") {
      position.push_back(component);
    }
    start = end + 1;
  }
  return true;
}

fs::path join_under(const fs::path& folder, const std::vector<std::string>& components) {
  fs::path result = folder;
  for (const std::string& component : components) result /= component;
  return result;
}

// Points the entry at its place under `destination`, or returns false when it must not be
// written there.
bool place_entry(archive_entry* entry, const fs::path& destination) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) return false;
  std::optional<std::vector<std::string>> components = contained_components(name);
  // An entry for the destination itself ("./") would only change the folder's own details.
  if (!components || components->empty()) return false;

  if (const char* hard_link = archive_entry_hardlink(entry); hard_link != nullptr) {
    std::optional<std::vector<std::string>> target = contained_components(hard_link);
    if (!target || target->empty()) return false;
    archive_entry_set_hardlink(entry, join_under(destination, *target).c_str());
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR:
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_target_stays_inside(*components, target)) return false;
        break;
      }
      default:  // devices, FIFOs, sockets
        return false;
    }
  }
  archive_entry_set_pathname(entry, join_under(destination, *components).c_str());
  return true;
}

Status copy_data(archive* reader, archive* writer) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return {};
    if (status < ARCHIVE_WARN) return fail(error_of(reader));
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
      return fail(error_of(writer));
    }
  }
}

}  // namespace

TarGzArchive::TarGzArchive(int descriptor) : descriptor_(descriptor) {}

TarGzArchive::TarGzArchive(TarGzArchive&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

TarGzArchive& TarGzArchive::operator=(TarGzArchive&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

TarGzArchive::~TarGzArchive() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

Result<TarGzArchive> TarGzArchive::open(const fs::path& file) {
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return fail(system_error_text(errno));
  return TarGzArchive(descriptor);
}

Status TarGzArchive::extract_to(const fs::path& destination) {
  // Entries are placed under the destination's real path. With no symbolic link left in that
  // prefix, libarchive's symbolic-link check only meets links inside the destination. The
  // working directory is never changed: other tasks of the process rely on it.
  std::error_code resolve_error;
  const fs::path root = fs::canonical(destination, resolve_error);
  if (resolve_error) return fail(resolve_error.message());

  ArchiveReader reader(archive_read_new());
  ArchiveWriter writer(archive_write_disk_new());
  if (!reader || !writer) return fail(system_error_text(ENOMEM));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Entry names are rewritten to absolute paths under `root` after the checks in place_entry
  // refused absolute and ".." names, so libarchive's own refusal of absolute paths cannot be
  // used; its ".." and symbolic-link checks stay on as a second line.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_fd(reader.get(), descriptor_, read_block_size) != ARCHIVE_OK) {
    return fail(error_of(reader.get()));
  }

  bool checked_compression = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (!checked_compression && status != ARCHIVE_FATAL) {
      // A tar file without gzip would be read as well; it is not what the server sends.
      if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
        return fail("the archive is not gzip-compressed");
      }
      checked_compression = true;
    }
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return fail(error_of(reader.get()));
    if (!place_entry(entry, root)) continue;
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return fail(error_of(writer.get()));
    if (archive_entry_size(entry) > 0) TRY_STATUS(copy_data(reader.get(), writer.get()));
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return fail(error_of(writer.get()));
    }
  }
  // Closing sets the times of the folders, which had to wait until their content was written.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return fail(error_of(writer.get()));
  return {};
}

}  // namespace skarnwold
