/*
 * Keeps the running counts behind a download's retries: the most bytes kept, the attempts in a row
 * that did not pass that mark, and the failures of addresses already left. count_attempt updates
 * what given_up and wait read, next_address clears it for a new address, and final_error folds the
 * stored failures into one.
 */
#include "net/download_retries.h"

#include <algorithm>
#include <iterator>

namespace skarnwold {
namespace {

// A failure that another address of the same body may not meet.
bool host_side(DownloadFailure failure) {
  switch (failure) {
    case DownloadFailure::request:
    case DownloadFailure::body:
    case DownloadFailure::status:
    case DownloadFailure::digest:
      return true;
    default:
      return false;
  }
}

}  // namespace

DownloadRetries::DownloadRetries(const RetryPolicy& policy, std::vector<std::string> mirrors,
                                 DownloadTiming& timing)
    : policy_(policy), mirrors_(std::move(mirrors)), timing_(timing) {}

void DownloadRetries::begin(std::uint64_t kept) {
  if (begun_) return;
  best_ = kept;
  begun_ = true;
}

std::optional<std::string> DownloadRetries::next_address(const DownloadError& error,
                                                         const std::string& url) {
  // Each entry is handed out at most once, since the index only moves forward.
  if (next_address_ >= mirrors_.size() || !host_side(error.failure)) return std::nullopt;
  DownloadError failure = error;
  failure.url = url;
  address_failures_.push_back(std::move(failure));
  best_ = 0;
  misses_ = 0;
  return mirrors_[next_address_++];
}

void DownloadRetries::count_attempt(std::uint64_t kept, const DownloadError& error) {
  // Only strictly more counts: with best_ at 500, an attempt that leaves 500 or 300 is a miss.
  if (kept > best_) {
    best_ = kept;
    misses_ = 0;
  } else {
    ++misses_;
  }
  // From the second miss on, the error of the first one stays.
  if (misses_ <= 1) streak_error_ = error;
}

bool DownloadRetries::given_up() const {
  return misses_ >= policy_.attempts_without_progress;
}

std::chrono::milliseconds DownloadRetries::wait(
    std::optional<std::chrono::milliseconds> retry_after) {
  std::chrono::milliseconds delay{0};
  if (misses_ > 0) {
    // Doubles per miss: 500 ms gives 500, 1000, 2000. The exponent stops at 20 to bound the shift.
    delay = std::min<std::chrono::milliseconds>(
        policy_.first_delay * (1LL << std::min(misses_ - 1, 20)), policy_.longest_delay);
    delay = std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(delay.count()) * timing_.jitter()));
  }
  if (retry_after) delay = std::min(*retry_after, policy_.longest_delay);
  return delay;
}

DownloadError DownloadRetries::final_error(DownloadError last, const std::string& url) {
  if (address_failures_.empty() || !host_side(last.failure)) return last;
  last.url = url;
  DownloadError first = std::move(address_failures_.front());
  // With stored failures A and B and last C, the result is A, followed by B and C.
  first.later_addresses.assign(std::make_move_iterator(address_failures_.begin() + 1),
                               std::make_move_iterator(address_failures_.end()));
  first.later_addresses.push_back(std::move(last));
  address_failures_.clear();
  return first;
}

}  // namespace skarnwold
