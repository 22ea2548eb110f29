#include "setup/base_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>

#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "outside/settings.h"
#include "paths/paths.h"
#include "setup/client_archive.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

constexpr const char* step = "client";
constexpr const char* archive_address = "patch/client/skarnwold-client-v1.1.zip";
constexpr std::uint64_t report_every = 4 * 1024 * 1024;

// "1.25 GB / 8.40 GB": decimal gigabytes with two decimals; the second figure never falls below
// the first, so that a response without a length shows the same figure twice.
std::string download_detail(std::uint64_t downloaded, std::uint64_t expected) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f GB / %.2f GB", static_cast<double>(downloaded) / 1e9,
                static_cast<double>(std::max(expected, downloaded)) / 1e9);
  return text;
}

bool write_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Streams the archive at `url` into `archive`, sending download events; the file is closed on
// every path.
Status download_archive(const EventSink& events, const std::string& url, const fs::path& archive) {
  Result<http::Client> client = http::Client::create(
      {.total_timeout = settings::base_client_time_limit(), .ca_bundle = settings::ca_bundle()});
  if (!client) return fail("client: " + client.error().message);
  emit_setup(events, step, "downloading", 0, 0, "Connecting…");

  int descriptor = -1;
  std::optional<std::string> failure;  // our own reason for ending the transfer early
  std::uint64_t expected = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t last_reported = 0;
  const http::HeadHandler on_head = [&](const http::Response& head) {
    // An answer that is not 2xx is reported from its head alone; no archive is written.
    if (!http::is_success(head.status)) return false;
    expected = head.content_length.value_or(0);
    descriptor = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) {
      failure = "create zip: " + system_error_text(errno);
      return false;
    }
    return true;
  };
  const http::ChunkHandler on_chunk = [&](std::string_view chunk) {
    if (chunk.empty()) return true;
    if (!write_all(descriptor, chunk)) {
      failure = "write: " + system_error_text(errno);
      return false;
    }
    downloaded += chunk.size();
    if (downloaded - last_reported > report_every) {
      emit_setup(events, step, "downloading", downloaded, expected,
                 download_detail(downloaded, expected));
      last_reported = downloaded;
    }
    return true;
  };
  http::HttpResult<http::Response> response = client->get_streamed(url, on_head, on_chunk);
  const bool closed = descriptor < 0 || ::close(descriptor) == 0;
  const int close_error = errno;

  if (failure) return fail(*failure);
  if (!response) {
    const char* prefix = response.error().at == http::FailedAt::request ? "download: " : "stream: ";
    return fail(prefix + response.error().message);
  }
  if (!http::is_success(response->status)) {
    return fail("client download server returned " + http::status_text(response->status));
  }
  if (!closed) return fail("write: " + system_error_text(close_error));
  emit_setup(events, step, "downloading", expected, expected, "Download complete");
  return {};
}

}  // namespace

Status download_base_client(const EventSink& events, TaskRuntime& tasks) {
  const fs::path data = TRY(data_dir());
  if (Status created = create_folders(data); !created) {
    return fail("create data dir: " + created.error().message);
  }
  const fs::path archive = data / client_download_file_name;
  // A leftover from an earlier failed call; whether it was there does not matter.
  ::unlink(archive.c_str());

  TRY_STATUS(download_archive(events, settings::patch_base_url() + archive_address, archive));

  // Unpacking is long blocking file work: it runs on the pool for blocking work while this task
  // waits for its outcome.
  Status extracted;
  try {
    extracted = tasks.run_blocking(
        [&events, &archive, &data] { return extract_client_archive(events, archive, data); });
  } catch (const std::exception& error) {
    return fail(std::string("extract task join: ") + error.what());
  }
  TRY_STATUS(extracted);

  ::unlink(archive.c_str());
  emit_setup(events, step, "done", 1, 1, "EverQuest client installed");
  return {};
}

}  // namespace skarnwold
