#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

// A client download that has not finished, as the next start of the launcher sees it: how much of
// the client is kept and whether the download was running when the launcher stopped (it quit, or
// was killed), so that the setup wizard offers to resume what is kept, or resumes by itself a
// download the player left running.
namespace skarnwold {

struct ClientDownloadRecord {
  // Bytes kept and in all, as the download's events counted them last.
  std::uint64_t kept = 0;
  std::uint64_t total = 0;
  // The download was running when the record was written last.
  bool running = false;
};

// The record in the data folder; nothing when there is none or it cannot be read (a record is only
// a hint: losing it costs the offer to resume, never a byte of the download).
std::optional<ClientDownloadRecord> read_client_download_record(const std::filesystem::path& data);

// True while a client download runs in this process: a record saying "running" then tells of this
// run, not of one the launcher left behind.
bool client_download_running_here();

// The launcher is quitting (true) or not (false, the default). A client download stopped while it
// quits was still wanted by the player: its record keeps "running", so that the next start resumes
// it by itself, as it would after a kill.
void set_launcher_quitting(bool quitting);

// Keeps the record for one client download call: "running" from its start, the events' counts as
// they come (written at most every 2 s), and at its end either nothing (the client is installed, or
// nothing is kept) or what it kept with "running" cleared (kept while the launcher quits). Failing
// to write the record is ignored.
class ClientDownloadMark {
 public:
  explicit ClientDownloadMark(std::filesystem::path data);
  ~ClientDownloadMark();
  ClientDownloadMark(const ClientDownloadMark&) = delete;
  ClientDownloadMark& operator=(const ClientDownloadMark&) = delete;

  // What an earlier call kept, as its record said (0 without one).
  std::uint64_t kept_before() const { return kept_before_; }
  std::uint64_t total_before() const { return total_before_; }
  void progress(std::uint64_t kept, std::uint64_t total);
  // What a stopped call leaves on disk, for the record written at its end.
  void kept_at_end(std::uint64_t kept, std::uint64_t total);
  // The client is installed: the record goes.
  void finished();

 private:
  void write(bool running) const;

  std::filesystem::path data_;
  std::uint64_t kept_before_ = 0;
  std::uint64_t total_before_ = 0;
  ClientDownloadRecord now_;
  std::chrono::steady_clock::time_point written_at_;
  bool finished_ = false;
};

}  // namespace skarnwold
