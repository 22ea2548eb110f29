#include "net/resume_record.h"

#include <fcntl.h>

#include "base/json.h"
#include "net/download.h"

namespace skarnwold {
namespace fs = std::filesystem;

FoundResumeRecord read_resume_record(DownloadDisk& disk, const fs::path& file) {
  SystemResult<FileDescriptor> input = disk.open(resume_file_for(file), O_RDONLY | O_NOFOLLOW);
  FoundResumeRecord found{.something_there = input || input.error() != ENOENT};
  if (!input) return found;
  std::string text;
  char buffer[4096];
  for (;;) {
    SystemResult<std::size_t> count = input->read_some(buffer);
    if (!count) return found;
    if (*count == 0) break;
    text.append(buffer, *count);
    // The record is a few hundred bytes; anything far larger is not one of ours.
    if (text.size() > 64 * 1024) return found;
  }
  Result<Json> json = parse_json(text);
  if (!json || !json->is_object()) return found;
  const auto url = json->find("url");
  const auto validator = json->find("validator");
  const auto total = json->find("total");
  // A record without the whole length (as older launchers wrote them) cannot prove that a range
  // continues the same body: it counts as none, and the download starts over.
  if (url == json->end() || validator == json->end() || total == json->end() || !url->is_string() ||
      !validator->is_string() || !total->is_number_unsigned()) {
    return found;
  }
  ResumeRecord record{.url = url->get<std::string>(),
                      .validator = validator->get<std::string>(),
                      .total = total->get<std::uint64_t>()};
  if (const auto digest = json->find("sha256"); digest != json->end()) {
    if (!digest->is_string()) return found;
    record.sha256 = digest->get<std::string>();
  }
  found.record = std::move(record);
  return found;
}

bool write_resume_record(DownloadDisk& disk, const fs::path& file, const ResumeRecord& record) {
  Json json = {{"url", record.url}, {"validator", record.validator}, {"total", record.total}};
  if (record.sha256) json["sha256"] = *record.sha256;
  return disk.write_small_file(resume_file_for(file), json.dump());
}

}  // namespace skarnwold
