#include "base/tar_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/beneath.h"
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
using ArchiveReader = std::unique_ptr<archive, ReadDeleter>;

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

std::string join(const std::vector<std::string>& components) {
  std::string result;
  for (const std::string& component : components) {
    if (!result.empty()) result += '/';
    result += component;
  }
  return result;
}

// The text for a path that would leave the folder through a link on disk.
Status through_link(const std::string& name) {
  return fail("Cannot extract through symlink " + name);
}

Status disk_failure(const std::string& name, int error_number) {
  if (error_number == EXDEV || error_number == ELOOP) return through_link(name);
  return fail_system(name + ": ", error_number);
}

// Makes room for a new entry at `relative`: a file or link there goes (it is replaced, never
// written through); a folder stays, and the caller's create then fails on it.
void remove_old_entry(const BeneathFolder& folder, const std::string& relative) {
  const SystemResult<struct stat> old = folder.status(relative);
  if (old && !S_ISDIR(old->st_mode)) (void)folder.unlink(relative);
}

Status write_file_entry(archive* reader, archive_entry* entry, const BeneathFolder& folder,
                        const std::string& relative) {
  remove_old_entry(folder, relative);
  const mode_t mode = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
  SystemResult<FileDescriptor> file =
      folder.open(relative, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!file) return disk_failure(relative, file.error());
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return fail(error_of(reader));
    SystemResult<void> written =
        file->write_all_at(std::string_view(static_cast<const char*>(block), size),
                           static_cast<std::uint64_t>(offset));
    if (!written) return disk_failure(relative, written.error());
  }
  // A sparse tail has no block of its own.
  if (::ftruncate(file->get(), static_cast<off_t>(archive_entry_size(entry))) != 0) {
    return disk_failure(relative, errno);
  }
  if (archive_entry_mtime_is_set(entry)) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    (void)::futimens(file->get(), times);
  }
  if (SystemResult<void> closed = file->close(); !closed) {
    return disk_failure(relative, closed.error());
  }
  return {};
}

}  // namespace

Result<TarGzArchive> TarGzArchive::open(const fs::path& file) {
  SystemResult<FileDescriptor> opened = FileDescriptor::open(file, O_RDONLY);
  if (!opened) return fail_system("", opened.error());
  return TarGzArchive(std::move(*opened));
}

Status TarGzArchive::extract_to(const fs::path& destination) {
  // Every entry is written through the destination's descriptor with beneath-only resolution,
  // so no link on disk, old or just unpacked, can carry a write outside. The working directory
  // is never changed: other tasks of the process rely on it.
  SystemResult<BeneathFolder> opened = BeneathFolder::open(destination);
  if (!opened) return fail_system("", opened.error());
  const BeneathFolder& folder = *opened;

  ArchiveReader reader(archive_read_new());
  if (!reader) return fail_system("", ENOMEM);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), file_.get(), read_block_size) != ARCHIVE_OK) {
    return fail(error_of(reader.get()));
  }

  // Links written so far, checked again at the end: a later entry may turn a component of an
  // earlier link's target into a link that leads out.
  std::vector<std::string> links;
  // Folder times are set last: writing into a folder changes its time.
  std::vector<std::pair<std::string, timespec>> folder_times;
  // Whatever ends the unpacking, the links written so far are checked again below.
  const auto unpack = [&]() -> Status {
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

      const char* name = archive_entry_pathname(entry);
      if (name == nullptr) continue;
      const std::optional<std::vector<std::string>> components = contained_components(name);
      // An entry for the destination itself ("./") would only change the folder's own details.
      if (!components || components->empty()) continue;
      const std::string relative = join(*components);
      const std::string parent = join({components->begin(), components->end() - 1});
      if (!parent.empty()) {
        if (SystemResult<void> made = folder.make_folders(parent); !made) {
          return disk_failure(relative, made.error());
        }
      }

      if (const char* hard_link = archive_entry_hardlink(entry); hard_link != nullptr) {
        const std::optional<std::vector<std::string>> target = contained_components(hard_link);
        if (!target || target->empty()) continue;
        remove_old_entry(folder, relative);
        if (SystemResult<void> linked = folder.hard_link(join(*target), relative); !linked) {
          return disk_failure(relative, linked.error());
        }
        continue;
      }
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
          TRY_STATUS(write_file_entry(reader.get(), entry, folder, relative));
          break;
        case AE_IFDIR:
          if (SystemResult<void> made = folder.make_folders(relative); !made) {
            return disk_failure(relative, made.error());
          }
          if (archive_entry_mtime_is_set(entry)) {
            folder_times.emplace_back(
                relative, timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)});
          }
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (target == nullptr || !link_target_stays_inside(*components, target)) break;
          remove_old_entry(folder, relative);
          if (SystemResult<void> linked = folder.symlink(target, relative); !linked) {
            return disk_failure(relative, linked.error());
          }
          // The text stays inside; what is on disk may still lead out (a link to "." followed by
          // ".."). Such a link is removed again.
          if (!folder.stays_beneath(relative)) {
            (void)folder.unlink(relative);
          } else {
            links.push_back(relative);
          }
          break;
        }
        default:  // devices, FIFOs, sockets
          break;
      }
    }
    return {};
  };
  const Status unpacked = unpack();
  for (const std::string& link : links) {
    const SystemResult<struct stat> status = folder.status(link);
    if (status && S_ISLNK(status->st_mode) && !folder.stays_beneath(link)) {
      (void)folder.unlink(link);
    }
  }
  for (auto it = folder_times.rbegin(); it != folder_times.rend(); ++it) {
    SystemResult<FileDescriptor> opened_folder =
        folder.open(it->first, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened_folder) continue;
    const timespec times[2] = {{0, UTIME_OMIT}, it->second};
    (void)::futimens(opened_folder->get(), times);
  }
  return unpacked;
}

}  // namespace skarnwold
