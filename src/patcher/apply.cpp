#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/http.h"
#include "base/sha256.h"
#include "base/text.h"
#include "outside/settings.h"
#include "patcher/manifest.h"
#include "patcher/patcher.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// The base without its trailing slashes, one slash, and the path exactly as the manifest writes it.
std::string download_address(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + std::string(path);
}

// The folders on the way to `folder` that do not exist yet, deepest first.
std::vector<fs::path> missing_folders(fs::path folder) {
  std::vector<fs::path> missing;
  struct stat status;
  while (!folder.empty() && folder != folder.parent_path() &&
         ::lstat(folder.c_str(), &status) != 0 && errno == ENOENT) {
    missing.push_back(folder);
    folder = folder.parent_path();
  }
  return missing;
}

bool write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

// One file's download. The body is hashed and written to the temporary file as it arrives, so
// memory stays bounded whatever the file's size. The checks still come in their order: a failed
// request, a failed read or a digest mismatch is reported before any trouble on disk, and leaves
// nothing of the file behind (neither the temporary file nor the folders made for it).
class FileDownload {
 public:
  FileDownload(const fs::path& game_folder, const ManifestFile& file)
      : file_(file),
        target_(game_folder / file.path),
        temporary_(temporary_file_path(target_)),
        parent_(target_.parent_path()) {}

  ~FileDownload() { close_temporary(); }
  FileDownload(const FileDownload&) = delete;
  FileDownload& operator=(const FileDownload&) = delete;

  Status run(http::Client& client, std::string_view patch_url_base) {
    Result<std::string> address = http::parse_url(download_address(patch_url_base, file_.path));
    if (!address) return fail("download " + file_.path + ": " + address.error().message);

    http::HttpResult<http::Response> response = client.get_streamed(
        *address, [this](const http::Response& head) { return prepare(head); },
        [this](std::string_view chunk) { return receive(chunk); });
    if (!response) {
      discard(true);
      const bool during_body = response.error().at == http::FailedAt::body;
      return fail((during_body ? "read " : "download ") + file_.path + ": " +
                  response.error().message);
    }
    if (!http::is_success(response->status)) {
      return fail("download " + file_.path + " returned " + http::status_text(response->status));
    }
    const std::string digest = hash_.finish_hex();
    if (!digests_match(digest, file_.sha256)) {
      discard(true);
      return fail(file_.path + ": sha256 mismatch (expected " + file_.sha256 + ", got " + digest +
                  ")");
    }
    if (disk_error_) {
      discard(false);
      return fail(*disk_error_);
    }
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0) {
      const int error_number = errno;
      discard(false);
      return fail("write tmp " + path_text(temporary_) + ": " + system_error_text(error_number));
    }
    // rename() replaces whatever is at the target in one step, a symbolic link included (the link
    // itself, not the file it points to). A failure leaves the complete temporary file, which the
    // next attempt overwrites.
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      return fail("rename " + path_text(temporary_) + " -> " + path_text(target_) + ": " +
                  system_error_text(errno));
    }
    return {};
  }

 private:
  // Called with the final answer's head: an answer other than 2xx ends the request unread.
  bool prepare(const http::Response& head) {
    if (!http::is_success(head.status)) return false;
    if (!parent_.empty()) {
      created_folders_ = missing_folders(parent_);
      Status made = create_folders(parent_);
      if (!made) {
        disk_error_ = "mkdir " + path_text(parent_) + ": " + made.error().message;
        return true;
      }
    }
    // A fresh file: whatever had this name before (a stale temporary file, or a link that would
    // make us write elsewhere) is replaced rather than written through.
    ::unlink(temporary_.c_str());
    descriptor_ =
        ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor_ < 0) {
      disk_error_ = "write tmp " + path_text(temporary_) + ": " + system_error_text(errno);
    } else {
      created_temporary_ = true;
    }
    return true;
  }

  // Every chunk is hashed even after a disk error, so that a read failure or a digest mismatch
  // is still the error reported, as it would be had the body been read before writing.
  bool receive(std::string_view chunk) {
    hash_.update(chunk);
    if (descriptor_ >= 0 && !write_all(descriptor_, chunk)) {
      disk_error_ = "write tmp " + path_text(temporary_) + ": " + system_error_text(errno);
      close_temporary();
    }
    return true;
  }

  void close_temporary() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
  }

  // Removes the temporary file and, when asked, the folders made for this file (only those that
  // are still empty).
  void discard(bool remove_folders) {
    close_temporary();
    if (created_temporary_) ::unlink(temporary_.c_str());
    if (remove_folders) {
      for (const fs::path& folder : created_folders_) ::rmdir(folder.c_str());
    }
  }

  const ManifestFile& file_;
  const fs::path target_;
  const fs::path temporary_;
  const fs::path parent_;
  Sha256 hash_;
  int descriptor_ = -1;
  bool created_temporary_ = false;
  std::vector<fs::path> created_folders_;
  std::optional<std::string> disk_error_;
};

// Keeps a second apply_updates on the same game folder waiting until the first has ended. Two runs
// side by side would write the same temporary file: one would rename the other's half-written file
// over the target, where the game could read it, and the other would then fail at its rename. The
// lock is the system's advisory lock on the game folder itself, held between threads and processes
// alike and released when the holder ends. When the folder cannot be opened (it does not exist yet)
// the run goes on without it: there is nothing for two runs to share until the folder is made.
class GameFolderLock {
 public:
  explicit GameFolderLock(const fs::path& folder)
      : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (descriptor_ < 0) return;
    while (::flock(descriptor_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~GameFolderLock() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  GameFolderLock(const GameFolderLock&) = delete;
  GameFolderLock& operator=(const GameFolderLock&) = delete;

 private:
  int descriptor_;
};

// Removes a listed file. Errors are ignored, and a folder is never removed: only files and links.
void delete_listed(const fs::path& game_folder, const std::string& entry) {
  if (!is_usable_manifest_path(entry)) return;
  const fs::path doomed = game_folder / entry;
  struct stat status;
  if (!path_exists(doomed) || ::lstat(doomed.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
    return;
  }
  ::unlink(doomed.c_str());
}

}  // namespace

Result<std::uint32_t> apply_updates(const EventSink& events) {
  const Manifest manifest = TRY(fetch_manifest());
  const fs::path game_folder = TRY(eq_dir());
  // One client for the whole call, so that every download reuses its connection.
  Result<http::Client> client =
      http::Client::create({.total_timeout = settings::patch_file_time_limit(),
                            .follow_redirects = true,
                            .ca_bundle = settings::ca_bundle()});
  if (!client) return fail("client: " + client.error().message);

  // Held to the end of the call; a second run waits here and then finds the files in place.
  const GameFolderLock lock(game_folder);
  for (const std::string& entry : manifest.delete_paths) delete_listed(game_folder, entry);

  // Selected after the deletions, so that a file both deleted and listed is downloaded again.
  const std::vector<ManifestFile> selected = select_out_of_date(game_folder, manifest.files);
  PatchProgress progress{.stage = "downloading"};
  progress.files_total = static_cast<std::uint32_t>(selected.size());
  for (const ManifestFile& file : selected) progress.bytes_total += file.size;

  for (const ManifestFile& file : selected) {
    progress.current_file = file.path;
    emit_patch(events, progress);
    FileDownload download(game_folder, file);
    TRY_STATUS(download.run(*client, manifest.patch_url_base));
    progress.files_done += 1;
    progress.bytes_done += file.size;
    emit_patch(events, progress);
  }
  progress.stage = "done";
  progress.current_file.clear();
  emit_patch(events, progress);
  return progress.files_total;
}

}  // namespace skarnwold
