/*
 * Keeps a small JSON record in the data folder of how far a client download got, and reads it back
 * leniently. A ClientDownloadMark spans one download call: its constructor takes over the earlier
 * counts and writes the record as running, progress refreshes it, and its destructor removes it or
 * writes the final state. Two process-wide atomics tell whether a download runs here and whether
 * the launcher is quitting.
 */
#include "setup/client_download_record.h"

#include <atomic>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// Client downloads running in this process (the command refuses a second one, but a count keeps
// this true to its name whatever the caller does).
std::atomic<int> running_here{0};

// Looked at only when a ClientDownloadMark is destroyed, so it has to be set before the stopped
// call unwinds.
std::atomic<bool> launcher_quitting{false};

constexpr auto write_gap = std::chrono::seconds(2);

}  // namespace

std::optional<ClientDownloadRecord> read_client_download_record(const fs::path& data) {
  const Result<std::string> text = read_file(data / client_download_record_name);
  if (!text) return std::nullopt;
  const Result<Json> parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& json = *parsed;
  const auto count = [&](const char* name) -> std::uint64_t {
    const auto member = json.find(name);
    return member != json.end() && member->is_number_unsigned() ? member->get<std::uint64_t>() : 0;
  };
  const auto running = json.find("running");
  ClientDownloadRecord record{
      .kept = count("kept"),
      .total = count("total"),
      .running = running != json.end() && running->is_boolean() && running->get<bool>()};
  // With a total of 100, a kept of 120 becomes 100; a total of 0 leaves kept as it is.
  if (record.total > 0 && record.kept > record.total) record.kept = record.total;
  return record;
}

void set_launcher_quitting(bool quitting) {
  launcher_quitting.store(quitting);
}

bool client_download_running_here() {
  return running_here.load() > 0;
}

ClientDownloadMark::ClientDownloadMark(fs::path data) : data_(std::move(data)) {
  ++running_here;
  if (const std::optional<ClientDownloadRecord> earlier = read_client_download_record(data_)) {
    kept_before_ = earlier->kept;
    total_before_ = earlier->total;
    // Without these counts, a call stopped before its first progress would end at kept 0 and
    // delete the earlier record.
    now_ = *earlier;
  }
  write(true);
  written_at_ = std::chrono::steady_clock::now();
}

ClientDownloadMark::~ClientDownloadMark() {
  // A call that kept nothing (it failed before the first byte) leaves nothing to offer either.
  if (finished_ || now_.kept == 0) {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove(data_ / client_download_record_name, error);
  } else {
    write(launcher_quitting.load());
  }
  --running_here;
}

void ClientDownloadMark::progress(std::uint64_t kept, std::uint64_t total) {
  now_.kept = kept;
  now_.total = total;
  const auto now = std::chrono::steady_clock::now();
  // Counts skipped here stay in now_, so the next write or the destructor still records them.
  if (now - written_at_ < write_gap) return;
  write(true);
  written_at_ = now;
}

void ClientDownloadMark::kept_at_end(std::uint64_t kept, std::uint64_t total) {
  now_.kept = kept;
  now_.total = total;
}

void ClientDownloadMark::finished() {
  finished_ = true;
}

void ClientDownloadMark::write(bool running) const {
  Json json = Json::object();
  json["kept"] = now_.kept;
  json["total"] = now_.total;
  json["running"] = running;
  (void)write_file_atomically(data_ / client_download_record_name, json.dump());
}

}  // namespace skarnwold
