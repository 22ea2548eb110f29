#include "base/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/file_descriptor.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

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

// Digests as hexadecimal text, in either case.
bool same_digest(std::string_view computed, std::string_view expected) {
  auto lower = [](char letter) {
    return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
  };
  return std::equal(computed.begin(), computed.end(), expected.begin(), expected.end(),
                    [&](char a, char b) { return lower(a) == lower(b); });
}

// One attempt at a download; the object holds what the transfer has seen.
class Transfer {
 public:
  explicit Transfer(const DownloadRequest& request) : request_(request) {}
  ~Transfer() { discard(false); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::expected<Downloaded, DownloadError> run(http::Client& client) {
    http::HttpResult<http::Response> response = client.get_streamed(
        request_.url, [this](const http::Response& head) { return prepare(head); },
        [this](std::string_view chunk) { return receive(chunk); });
    if (disk_error_ && !request_.read_past_disk_errors) return give_up(*std::move(disk_error_));
    if (!response) {
      const bool during_body = response.error().at == http::FailedAt::body;
      return give_up({.failure = during_body ? DownloadFailure::body : DownloadFailure::request,
                      .message = response.error().message},
                     true);
    }
    if (!http::is_success(response->status)) {
      return give_up({.failure = DownloadFailure::status, .status = response->status}, true);
    }
    Downloaded done{.size = received_, .announced = announced_, .sha256 = hash_.finish_hex()};
    if (request_.sha256 && !same_digest(done.sha256, *request_.sha256)) {
      return give_up({.failure = DownloadFailure::digest, .sha256 = done.sha256}, true);
    }
    if (disk_error_) return give_up(*std::move(disk_error_));
    if (!file_.is_open()) {
      // Every 2xx answer passes through the head handler; should one not, nothing was written.
      return give_up(
          {.failure = DownloadFailure::request, .message = "the answer came without its head"});
    }
    if (auto closed = file_.close(); !closed) {
      return give_up(
          {.failure = DownloadFailure::write_file, .message = system_error_text(closed.error())});
    }
    if (!request_.target.empty() && ::rename(request_.file.c_str(), request_.target.c_str()) != 0) {
      // The complete file stays, and the next attempt replaces it.
      created_file_ = false;
      return std::unexpected(
          DownloadError{.failure = DownloadFailure::rename, .message = system_error_text(errno)});
    }
    created_file_ = false;
    return done;
  }

 private:
  // Called with the final answer's head: an answer other than 2xx ends the request unread.
  bool prepare(const http::Response& head) {
    if (!http::is_success(head.status)) return false;
    announced_ = head.content_length.value_or(0);
    const fs::path parent = request_.file.parent_path();
    if (request_.make_folders && !parent.empty()) {
      created_folders_ = missing_folders(parent);
      if (Status made = create_folders(parent); !made) {
        disk_error_ = DownloadError{.failure = DownloadFailure::make_folder,
                                    .message = made.error().message,
                                    .folder = parent};
        return request_.read_past_disk_errors;
      }
    }
    // A fresh file: whatever had this name before (a stale file, or a link that would make us
    // write elsewhere) is replaced rather than written through.
    ::unlink(request_.file.c_str());
    SystemResult<FileDescriptor> opened =
        FileDescriptor::open(request_.file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (!opened) {
      disk_error_ = DownloadError{.failure = DownloadFailure::open_file,
                                  .message = system_error_text(opened.error())};
      return request_.read_past_disk_errors;
    }
    file_ = std::move(*opened);
    created_file_ = true;
    return true;
  }

  bool receive(std::string_view chunk) {
    hash_.update(chunk);
    received_ += chunk.size();
    if (file_.is_open()) {
      if (auto written = file_.write_all(chunk); !written) {
        disk_error_ = DownloadError{.failure = DownloadFailure::write_file,
                                    .message = system_error_text(written.error())};
        file_ = FileDescriptor();
        if (!request_.read_past_disk_errors) return false;
      }
    }
    if (request_.on_progress && received_ - reported_ > request_.progress_step) {
      request_.on_progress(received_, announced_);
      reported_ = received_;
    }
    return true;
  }

  std::unexpected<DownloadError> give_up(DownloadError error, bool remove_folders = false) {
    discard(remove_folders);
    return std::unexpected(std::move(error));
  }

  // Removes the file and, when asked, the folders made for it (only those still empty).
  void discard(bool remove_folders) {
    file_ = FileDescriptor();
    if (created_file_ && !request_.keep_file_on_failure) ::unlink(request_.file.c_str());
    created_file_ = false;
    if (remove_folders) {
      for (const fs::path& folder : created_folders_) ::rmdir(folder.c_str());
      created_folders_.clear();
    }
  }

  const DownloadRequest& request_;
  Sha256 hash_;
  FileDescriptor file_;
  bool created_file_ = false;
  std::vector<fs::path> created_folders_;
  std::optional<DownloadError> disk_error_;
  std::uint64_t announced_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t reported_ = 0;
};

}  // namespace

std::expected<Downloaded, DownloadError> download_to_file(http::Client& client,
                                                          const DownloadRequest& request) {
  Transfer transfer(request);
  return transfer.run(client);
}

}  // namespace skarnwold
