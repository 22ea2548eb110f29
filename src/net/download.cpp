/*
 * Words download failures and names the files that sit beside a download; no transfer happens
 * here. The names are computed from the given path alone, so a later call finds the same files
 * again.
 */
#include "net/download.h"

#include "base/beneath.h"
#include "net/download_disk.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

std::string one_address_text(const DownloadError& error, const DownloadWording& wording) {
  switch (error.failure) {
    case DownloadFailure::request:
      return std::string(wording.request) + error.message;
    case DownloadFailure::body:
      return std::string(wording.body) + error.message;
    case DownloadFailure::status:
      return std::string(wording.status) + http::status_text(error.status);
    case DownloadFailure::open_file:
      return std::string(wording.open_file) + error.message;
    case DownloadFailure::cancelled:
      return std::string(wording.cancelled);
    case DownloadFailure::digest:
      return error.message.empty()
                 ? "the body's SHA-256 is " + error.sha256 + ", not the one expected"
                 : error.message;
    // Takes in no_space, make_folder, write_file and rename.
    default:
      return std::string(wording.write_file) + error.message;
  }
}

}  // namespace

// With the default wording, a request failure "timed out" followed by a body failure "cut" at
// mirror M reads "download: timed out; M: stream: cut".
std::string download_error_text(const DownloadError& error, const DownloadWording& wording) {
  std::string text = one_address_text(error, wording);
  for (const DownloadError& later : error.later_addresses) {
    text += "; " + later.url + ": " + one_address_text(later, wording);
  }
  return text;
}

// A bare file name gives a bare result, because its parent path is empty; carry_over compares
// directory entries with it that way.
fs::path resume_file_for(const fs::path& file) {
  return file.parent_path() / temporary_name_for(file.filename().string(), ".", ".resume");
}

// Pass the same path the download had as its `file`, since the record's name is derived from it.
void discard_download(const fs::path& file, const fs::path& root) {
  DownloadDisk disk(root);
  disk.unlink(file);
  disk.unlink(resume_file_for(file));
}

std::filesystem::path temporary_file_path(const std::filesystem::path& target) {
  return target.parent_path() /
         temporary_name_for(target.filename().string(), "", ".skarnwold-tmp");
}

}  // namespace skarnwold
