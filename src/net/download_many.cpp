#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/cancel.h"
#include "net/download.h"
#include "net/download_attempts.h"
#include "net/download_disk.h"
#include "net/download_line.h"

// The parallel scheduler: download_many runs the attempts of several downloads at once over one
// Multi, and puts them in place in the order given.
namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// A request of download_many from its start until it is finished.
struct Slot {
  std::unique_ptr<Download> download;
  // request_for's failure, when the request could not even be made.
  std::optional<DownloadError> refused;
  // The client its attempt runs on, while one runs.
  http::Client* client = nullptr;
  // Set once end_attempt() said the download is over.
  bool over = false;
  // Whether the running attempt's answer has shown its head.
  bool head_seen = false;
  // Not started yet: an earlier request of the window writes the same file, and this one may
  // start only once that one is finished.
  bool waiting_for_file = false;
  // While waiting between attempts: when the next may start.
  std::chrono::steady_clock::time_point next_attempt;
};

// A folder that a download made and left, with the folder its operations stay beneath.
struct LeftFolder {
  fs::path folder;
  fs::path root;
};

// Removes folders that downloads left, each after the folders beneath it (a path sorts after its
// parent), so that a folder emptied only by another download's tidying goes too.
void remove_left_folders(std::vector<LeftFolder> left) {
  std::sort(left.begin(), left.end(),
            [](const LeftFolder& a, const LeftFolder& b) { return a.folder > b.folder; });
  for (const LeftFolder& entry : left) DownloadDisk(entry.root).remove_folder(entry.folder);
}

}  // namespace

std::expected<void, ManyDownloadsError> download_many(const http::ClientOptions& options,
                                                      std::size_t count,
                                                      const RequestMaker& request_for,
                                                      const FinishedHandler& on_finished,
                                                      ParallelLimits limits) {
  using Clock = std::chrono::steady_clock;
  // A stall is the line's, judged below on every transfer at once: a transfer alone is never cut
  // for moving slowly, since on a slow line every one of them does while the line is full.
  http::ClientOptions transfer_options = options;
  transfer_options.stall_time = std::chrono::milliseconds(0);
  LineGauge line(Clock::now());
  // Declared before the multi handle, which must go first while requests may still run on them.
  std::deque<http::Client> clients;
  std::vector<http::Client*> idle;
  Result<http::Multi> made = http::Multi::create(limits.connections);
  if (!made) {
    return std::unexpected(ManyDownloadsError{
        0, {.failure = DownloadFailure::request, .message = made.error().message}});
  }
  http::Multi& multi = *made;

  // The requests from first_index on that were started and are not yet finished, in order.
  std::deque<Slot> window;
  std::size_t first_index = 0;
  // No request from here on starts: one before it failed, and the call ends there.
  std::size_t stop_at = count;
  std::vector<LeftFolder> left_folders;
  // One disk adapter for each root folder, so that the requests beneath it share one descriptor
  // of it, however many wait.
  std::map<fs::path, DownloadDisk> disks;
  const auto disk_for = [&](const fs::path& root) {
    return disks.try_emplace(root, root).first->second;
  };

  // Stops a started request and tidies it away; after the player's cancel, what it received
  // stays for the next call.
  const auto abandon = [&](Slot& slot) {
    if (slot.client != nullptr) {
      multi.stop(*slot.client);
      idle.push_back(slot.client);
      slot.client = nullptr;
    }
    if (!slot.download) return;
    std::vector<fs::path> folders;
    if (is_cancelled(options.cancel)) {
      (void)slot.download->cancel(&folders);
    } else {
      slot.download->abandon(folders);
    }
    for (fs::path& folder : folders) {
      left_folders.push_back({std::move(folder), slot.download->request().root});
    }
  };
  // A download failed: nothing after it will be put in place, so what runs after it stops now.
  const auto failed_at = [&](std::size_t index) {
    stop_at = std::min(stop_at, index + 1);
    while (first_index + window.size() > index + 1) {
      abandon(window.back());
      window.pop_back();
    }
  };
  // Whether a request before `position` in the window writes `file`, the temporary file of two
  // targets (two names that differ only in their extension) or of one target listed twice.
  const auto file_in_use = [&](const fs::path& file, std::size_t position) {
    for (std::size_t earlier = 0; earlier < position; ++earlier) {
      const Slot& slot = window[earlier];
      if (slot.download && !file.empty() && slot.download->request().file == file) return true;
    }
    return false;
  };
  // An attempt ended: the download goes on after its wait, or is over.
  const auto attempt_ended = [&](std::size_t index, http::HttpResult<http::Response> response) {
    Slot& ended = window[index - first_index];
    idle.push_back(ended.client);
    ended.client = nullptr;
    const NextStep next = ended.download->end_attempt(std::move(response));
    if (!next.finished) {
      ended.next_attempt = Clock::now() + next.wait;
      return;
    }
    ended.over = true;
    if (ended.download->failed()) failed_at(index);
  };
  const auto start_attempt = [&](std::size_t index, Slot& slot) -> std::optional<DownloadError> {
    if (idle.empty()) {
      Result<http::Client> client = http::Client::create(transfer_options);
      if (!client) {
        return DownloadError{.failure = DownloadFailure::request,
                             .message = client.error().message};
      }
      clients.push_back(*std::move(client));
      idle.push_back(&clients.back());
    }
    slot.client = idle.back();
    idle.pop_back();
    // The silence of a line with nothing in flight is not a stall.
    if (multi.running() == 0) line.resume(Clock::now());
    slot.head_seen = false;
    const std::vector<std::string> headers = slot.download->begin_attempt();
    multi.start(
        *slot.client, slot.download->request().url, headers,
        [&, index, on_head = slot.download->head_handler()](const http::Response& head) {
          window[index - first_index].head_seen = true;
          line.arrived(0, Clock::now());
          return on_head(head);
        },
        [&, on_chunk = slot.download->chunk_handler()](std::string_view chunk) {
          line.arrived(chunk.size(), Clock::now());
          return on_chunk(chunk);
        },
        [&, index](http::HttpResult<http::Response> response) {
          attempt_ended(index, std::move(response));
        });
    return std::nullopt;
  };
  // Nothing arrived on any transfer for the stall time: every transfer in flight ends as stalled,
  // and each goes on as its retry policy says.
  const auto cut_stalled_line = [&] {
    const std::string message =
        "the transfers stalled: nothing arrived for " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(options.stall_time).count()) +
        " s";
    for (std::size_t position = 0; position < window.size(); ++position) {
      Slot& slot = window[position];
      if (slot.client == nullptr) continue;
      multi.stop(*slot.client);
      attempt_ended(first_index + position,
                    std::unexpected(http::RequestError{
                        .at = slot.head_seen ? http::FailedAt::body : http::FailedAt::request,
                        .message = message,
                        .kind = http::RequestErrorKind::stalled,
                        .transient = true,
                        .stalled = true}));
    }
  };

  for (;;) {
    // The player stopped the work: the transfers stop, what arrived stays for the next call (each
    // transfer's own end says so too, but one that waits between attempts or on an earlier file
    // has no transfer to end), and the first download not yet in place reports the cancel.
    if (is_cancelled(options.cancel)) {
      for (Slot& slot : window) abandon(slot);
      window.clear();
      remove_left_folders(std::move(left_folders));
      return std::unexpected(ManyDownloadsError{
          first_index, {.failure = DownloadFailure::cancelled, .message = "cancelled"}});
    }
    // Downloads are finished in order, each once those before it are in place.
    std::optional<ManyDownloadsError> failure;
    while (!window.empty() && window.front().over) {
      Slot slot = std::move(window.front());
      window.pop_front();
      const std::size_t index = first_index++;
      if (slot.refused) {
        failure = ManyDownloadsError{index, *slot.refused};
        break;
      }
      std::vector<fs::path> folders;
      std::expected<Downloaded, DownloadError> outcome = slot.download->finish(&folders);
      for (fs::path& folder : folders) {
        left_folders.push_back({std::move(folder), slot.download->request().root});
      }
      if (!outcome) {
        failure = ManyDownloadsError{index, std::move(outcome.error())};
        break;
      }
      if (std::optional<DownloadError> refused = on_finished(index, *outcome)) {
        failure = ManyDownloadsError{index, std::move(*refused)};
        break;
      }
    }
    if (failure) {
      for (Slot& slot : window) abandon(slot);
      window.clear();
      remove_left_folders(std::move(left_folders));
      return std::unexpected(std::move(*failure));
    }
    if (window.empty() && first_index >= stop_at) return {};
    if (multi.running() > 0 && line.stalled(Clock::now(), options.stall_time)) {
      cut_stalled_line();
      continue;
    }

    // Downloads due for another attempt go first, then new ones, up to the number in flight that
    // the line asks for, within what the host allows.
    const auto in_flight_limit = [&] {
      return line.in_flight(
          Clock::now(),
          static_cast<std::size_t>(multi.multiplexing() ? limits.streams : limits.connections));
    };
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next_wake;
    for (std::size_t position = 0; position < window.size(); ++position) {
      Slot& slot = window[position];
      if (slot.over || slot.client != nullptr) continue;
      // A transfer's end wakes the loop for these: the one that holds the file, or any that frees
      // a place.
      if (slot.waiting_for_file && file_in_use(slot.download->request().file, position)) continue;
      if (slot.next_attempt > now) {
        next_wake = std::min(next_wake.value_or(slot.next_attempt), slot.next_attempt);
        continue;
      }
      if (multi.running() >= in_flight_limit()) continue;
      slot.waiting_for_file = false;
      if (std::optional<DownloadError> refused = start_attempt(first_index + position, slot)) {
        slot.refused = std::move(refused);
        slot.over = true;
        failed_at(first_index + position);
      }
    }
    // No new request starts while the window (twice the transfers in flight, so at most
    // limits.window()) is full: the files that wait for an earlier one to be put in place stay a
    // bounded number, whatever the number of requests.
    while (multi.running() < in_flight_limit() &&
           window.size() < limits.window_for(static_cast<long>(in_flight_limit())) &&
           first_index + window.size() < stop_at) {
      const std::size_t index = first_index + window.size();
      Slot& slot = window.emplace_back();
      std::expected<DownloadRequest, DownloadError> request = request_for(index);
      std::optional<DownloadError> refused;
      if (request) {
        const fs::path root = request->root;
        slot.download = std::make_unique<Download>(*std::move(request), disk_for(root),
                                                   system_download_timing());
        slot.waiting_for_file = file_in_use(slot.download->request().file, window.size() - 1);
        if (!slot.waiting_for_file) refused = start_attempt(index, slot);
      } else {
        refused = std::move(request.error());
      }
      if (refused) {
        slot.refused = std::move(refused);
        slot.over = true;
        failed_at(index);
      }
    }
    if (!window.empty() && window.front().over) continue;

    std::chrono::milliseconds timeout{1000};
    if (next_wake) {
      timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*next_wake - Clock::now()),
                           std::chrono::milliseconds(0), timeout);
    }
    multi.wait(timeout);
  }
}

}  // namespace skarnwold
