#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "net/download_disk.h"

// The small file beside a partial download that says which bytes it holds, so that a later
// attempt asks only for the rest, and only of the same version of the body.
namespace skarnwold {

struct ResumeRecord {
  std::string url;
  // The answer's validator (strong_validator_of), sent back in If-Range.
  std::string validator;
  // The whole length of the body the kept bytes belong to.
  std::uint64_t total = 0;
  // The digest the body must have, when the request named one (lower case).
  std::optional<std::string> sha256;
};

// What read_resume_record found.
struct FoundResumeRecord {
  // Nothing when there is no record, or one that cannot be used: unreadable, of another shape, or
  // written before records held the whole length.
  std::optional<ResumeRecord> record;
  // Whether anything is at the record's name, usable or not (a link or a folder is in the way).
  bool something_there = false;
};

FoundResumeRecord read_resume_record(DownloadDisk& disk, const std::filesystem::path& file);

// Writes the record beside `file`; false when it could not be written (the download still works,
// it only cannot resume).
bool write_resume_record(DownloadDisk& disk, const std::filesystem::path& file,
                         const ResumeRecord& record);

}  // namespace skarnwold
