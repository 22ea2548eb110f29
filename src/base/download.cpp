/*
 * Words the outcome of a failed download and derives the names of the helper files that stand
 * beside one. The caller's DownloadWording supplies the prefixes, while the failure kind decides
 * which field of the error follows them. The resume file and the temporary file both stay in the
 * folder of the file they belong to, with temporary_name_for building the name. Cleaning up
 * depends on resume_file_for giving the same name for the same path as it did during the download.
 */
#include "base/download.h"

#include "base/beneath.h"
#include "base/download_disk.h"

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
    // A message already in the error takes precedence; otherwise the text is built from the digest
    // that arrived. No prefix of the wording is used here.
    case DownloadFailure::digest:
      return error.message.empty()
                 ? "the body's SHA-256 is " + error.sha256 + ", not the one expected"
                 : error.message;
    // Covers no_space, make_folder and rename as well as write_file, so a kind added to the enum
    // without its own case is worded as a write failure too.
    default:
      return std::string(wording.write_file) + error.message;
  }
}

}  // namespace

std::string download_error_text(const DownloadError& error, const DownloadWording& wording) {
  std::string text = one_address_text(error, wording);
  for (const DownloadError& later : error.later_addresses) {
    text += "; " + later.url + ": " + one_address_text(later, wording);
  }
  return text;
}

fs::path resume_file_for(const fs::path& file) {
  return file.parent_path() / temporary_name_for(file.filename().string(), ".", ".resume");
}

void discard_download(const fs::path& file, const fs::path& root) {
  // The file and its validator go together, both through the same root. The outcome of either
  // removal is not reported.
  DownloadDisk disk(root);
  disk.unlink(file);
  disk.unlink(resume_file_for(file));
}

std::filesystem::path temporary_file_path(const std::filesystem::path& target) {
  static constexpr std::string_view temporary_extension = "skarnwold-tmp";
  const std::string name = target.filename().string();
  // Only the last extension is dropped, so "pack.tar.gz" gives the stem "pack.tar". A name whose
  // only dot comes first, such as ".config", is kept whole, since cutting there would leave an
  // empty stem.
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  // A stem near the file system's name limit gets a shortened name, so that every legal name can
  // be patched.
  std::string suffix = ".";
  suffix += temporary_extension;
  return target.parent_path() / temporary_name_for(stem, "", suffix);
}

}  // namespace skarnwold
