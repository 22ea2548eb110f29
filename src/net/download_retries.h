#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/download.h"
#include "net/download_timing.h"

// What a download does between two attempts: which address it asks next, how long it waits, and
// when it gives up. It sees only how each attempt ended (its error, how much of the body is kept
// now) and the request's mirrors and retry policy; the attempts themselves are Download's
// (download_attempts.h).
namespace skarnwold {

class DownloadRetries {
 public:
  DownloadRetries(const RetryPolicy& policy, std::vector<std::string> mirrors,
                  DownloadTiming& timing);

  // Before each attempt, with the bytes kept from before: only the first call counts, as the
  // progress the download starts from.
  void begin(std::uint64_t kept);

  // After an attempt that failed with `error` at `url`: the next mirror, when one is left and the
  // failure is on the host's side (another address may not meet it). The failure is remembered
  // for the final error, and attempts without progress count afresh at the new address. Nothing
  // otherwise; the caller then drops what it kept from `url`, whose validator another host would
  // not continue.
  std::optional<std::string> next_address(const DownloadError& error, const std::string& url);

  // After an attempt that may be retried, which left `kept` bytes of the body and failed with
  // `error`: counts it as one with or without progress.
  void count_attempt(std::uint64_t kept, const DownloadError& error);
  // Whether the last counted attempt added nothing.
  bool without_progress() const { return misses_ > 0; }
  // Whether the attempts without progress in a row have reached the policy's limit; then
  // streak_error() is the failure that began the run: a later try that cannot even connect says
  // less about the trouble than the cut that started it.
  bool given_up() const;
  const DownloadError& streak_error() const { return streak_error_; }

  // The wait before the next attempt: none after one that added to the file (the link was
  // working); after one that did not, it grows from the first delay, with jitter. The server's
  // Retry-After comes first. Each is capped by the policy's longest delay.
  std::chrono::milliseconds wait(std::optional<std::chrono::milliseconds> retry_after);

  // The download's final error, from `last`, its last failure at `url`: once every address
  // failed on the host's side, the first one's failure leads, with the others after it in
  // `later_addresses`: the patch host is the address the operator looks at first, and a mirror
  // that lacks an object says less than the host that sent it damaged. A failure of our own (the
  // disk, a cancel) stays as it is.
  DownloadError final_error(DownloadError last, const std::string& url);

 private:
  RetryPolicy policy_;
  std::vector<std::string> mirrors_;
  DownloadTiming& timing_;
  bool begun_ = false;
  // The most of the body kept after any attempt at this address, and the attempts in a row that
  // kept no more.
  std::uint64_t best_ = 0;
  int misses_ = 0;
  DownloadError streak_error_;
  // The next of the mirrors to try, and how each address tried before failed.
  std::size_t next_address_ = 0;
  std::vector<DownloadError> address_failures_;
};

}  // namespace skarnwold
