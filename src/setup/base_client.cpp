#include "setup/base_client.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/disk_space.h"
#include "base/files.h"
#include "base/text.h"
#include "net/download.h"
#include "net/failure_text.h"
#include "net/http.h"
#include "net/published_digest.h"
#include "net/resume_record.h"
#include "outside/downloads.h"
#include "outside/host_layout.h"
#include "outside/settings.h"
#include "paths/paths.h"
#include "setup/client_archive.h"
#include "setup/client_download_record.h"
#include "store/current.h"
#include "store/patch_files.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

constexpr const char* step = "client";
constexpr std::uint64_t report_every = 4 * 1024 * 1024;

// "301 MB / 8.40 GB": the sizes as a person reads them; the second figure never falls below the
// first, so that a response without a length shows the same figure twice.
std::string download_detail(std::uint64_t downloaded, std::uint64_t expected) {
  return readable_size(downloaded) + " / " + readable_size(std::max(expected, downloaded));
}

// The client's download waits before trying again: what arrived so far, and why.
void emit_client_wait(const EventSink& events, std::uint64_t received, std::uint64_t total,
                      const RetryWait& wait) {
  const std::string_view reason = retry_reason(failure_kind(wait.cause));
  emit_waiting(events, "setup-progress",
               Json(SetupProgress{.step = std::string(step),
                                  .received = received,
                                  .total = total,
                                  .percent = setup_percent("waiting", received, total),
                                  .detail = std::string(reason)}),
               wait.wait, wait.attempt, reason);
}

// Streams the archive at `url` into `archive`, sending download events, and checks it against
// the SHA-256 the host publishes beside it. An archive that differs is removed with its resume
// record, so that Retry fetches it whole rather than finding it complete again. True when the
// archive was proven against a published digest.
Result<bool> download_archive(const EventSink& events, const std::string& url,
                              const std::string& digest_url, const fs::path& archive,
                              const CancelFlag* cancel, ClientDownloadMark& mark) {
  http::ClientOptions options =
      settings::download_client_options(settings::base_client_time_limit());
  options.cancel = cancel;
  Result<http::Client> client = http::Client::create(options);
  if (!client) return fail("client: ", client.error());
  emit_setup(events, step, "downloading", 0, 0, "Connecting…");

  // A host that publishes no digest gets the archive unpacked as before, checked by the CRC-32
  // of every entry as it is unpacked.
  Result<std::optional<std::string>> published =
      fetch_published_digest(options, digest_url, "the client download");
  if (!published && is_cancelled(cancel)) return fail(std::string(download_cancelled_text));
  if (!published) return fail(published.error().message);

  // What the page last heard, for the events of a wait before a retry.
  std::pair<std::uint64_t, std::uint64_t> so_far{0, 0};
  const auto downloaded =
      download_to_file(*client, {.url = url,
                                 .root = archive.parent_path(),
                                 .file = archive,
                                 .sha256 = *published,
                                 .keep_for_next_call = true,
                                 .on_progress =
                                     [&](std::uint64_t received, std::uint64_t expected) {
                                       so_far = {received, expected};
                                       mark.progress(received, expected);
                                       emit_setup(events, step, "downloading", received, expected,
                                                  download_detail(received, expected));
                                     },
                                 .progress_step = report_every,
                                 .on_retry_wait =
                                     [&](const RetryWait& wait) {
                                       emit_client_wait(events, so_far.first, so_far.second, wait);
                                     },
                                 .retry = settings::download_retry_policy()});
  if (!downloaded && downloaded.error().failure == DownloadFailure::digest) {
    discard_download(archive, archive.parent_path());
    return fail(digest_mismatch_text("The client download", **published, downloaded.error().sha256),
                FailureKind::damaged);
  }
  if (!downloaded) {
    // The part on disk is what the next call resumes; its record beside it knows the whole length.
    DownloadDisk disk(archive.parent_path());
    const FoundResumeRecord found = read_resume_record(disk, archive);
    std::error_code size_error;
    const std::uintmax_t part = fs::file_size(archive, size_error);
    mark.kept_at_end(size_error ? 0 : part, found.record ? found.record->total : so_far.second);
    const DownloadError& error = downloaded.error();
    return fail(
        worded_failure(failure_kind(error), {.lead = "The game client could not be downloaded"},
                       download_error_text(error, {.status = "client download server returned ",
                                                   .open_file = "create zip: ",
                                                   .write_file = "write: "}),
                       error.status));
  }
  const std::uint64_t expected = downloaded->announced;
  emit_setup(events, step, "downloading", expected, expected, "Download complete");
  return published->has_value();
}

// Installs the client from the signed store's release: each file written straight from its
// chunks into the default game folder, with no archive stored, and the game program last, so that
// the folder holds the game only once everything else is in place. What is on disk already (a
// stopped install, an earlier client) is used where it has the right chunks.
Status install_release(const store::CheckedRelease& release, const EventSink& events,
                       const CancelFlag* cancel, const fs::path& data, http::Share& share,
                       ClientDownloadMark& mark) {
  http::ClientOptions options =
      settings::download_client_options(settings::patch_file_time_limit());
  options.cancel = cancel;
  options.share = &share;
  std::vector<store::IndexFile> files;
  std::vector<store::IndexFile> game_program;
  for (const store::IndexFile& file : release.index.files) {
    (file.path == game_program_name ? game_program : files).push_back(file);
  }
  files.insert(files.end(), game_program.begin(), game_program.end());

  // A stopped install continues from what it kept, and its bar and sizes start there: what an
  // earlier call counted in all, less what is left to fetch now, is kept.
  const auto kept_before = [&mark](const store::ChunkProgress& now) -> std::uint64_t {
    if (now.to_fetch == 0 || mark.total_before() <= now.to_fetch) return 0;
    return mark.total_before() - now.to_fetch;
  };
  const FolderLock lock = TRY(lock_game_folder());
  // An archive left by an install from the other format of the host is no longer needed.
  discard_download(data / client_download_file_name, data);
  emit_setup(events, step, "downloading", 0, 0, "Connecting…");
  Result<store::ChunkPatchSummary> installed = store::patch_files(
      files, {.game_folder = data / default_game_folder_name,
              .staging = TRY(store::chunk_staging_folder()),
              .addresses = settings::patch_addresses(),
              .client_options = options,
              .retry = settings::download_retry_policy(),
              .lead = "The game client could not be downloaded",
              .cancelled_text = std::string(download_cancelled_text),
              .on_progress =
                  [&](const store::ChunkProgress& now) {
                    const std::uint64_t kept = kept_before(now);
                    mark.progress(kept + now.fetched, kept + now.to_fetch);
                    emit_setup(events, step, "downloading", kept + now.fetched, kept + now.to_fetch,
                               download_detail(kept + now.fetched, kept + now.to_fetch));
                  },
              .on_retry_wait =
                  [&](const store::ChunkProgress& now, const RetryWait& wait) {
                    const std::uint64_t kept = kept_before(now);
                    emit_client_wait(events, kept + now.fetched, kept + now.to_fetch, wait);
                  }});
  if (!installed) return fail(installed.error().message);
  emit_setup(events, step, "done", 1, 1, "EverQuest client installed");
  return {};
}

}  // namespace

Status download_base_client(const EventSink& events, TaskRuntime& tasks, const CancelFlag* cancel) {
  const fs::path data = TRY(data_dir());
  if (Status created = create_folders(data); !created) {
    return fail("create data dir: ", created.error());
  }
  // The signed store for a build with the patch key; the archive otherwise. The chunks come over
  // the connection that brought the release.
  Result<http::Share> share = http::Share::create();
  if (!share) return fail("client: ", share.error());
  const store::GameFileSource source =
      TRY(store::game_file_source({.cancel = cancel, .share = &*share}));
  ClientDownloadMark mark(data);
  if (source.release) {
    TRY_STATUS(install_release(*source.release, events, cancel, data, *share, mark));
    mark.finished();
    return {};
  }

  const fs::path archive = data / client_download_file_name;
  // What an earlier call left of the archive stays: the download resumes it, or finds it complete
  // and unpacks it without fetching it again (after checking it against the published digest).

  const std::string base = settings::patch_base_url();
  const bool proven = TRY(download_archive(
      events, base + std::string(host_layout::client_archive),
      base + host_layout::archive_digest(host_layout::client_archive), archive, cancel, mark));

  // Unpacking is long blocking file work: it runs on the pool for blocking work while this task
  // waits for its outcome.
  // Unpacking writes the game folder, where a patch or a pack may be writing too.
  const FolderLock lock = TRY(lock_game_folder());
  Status extracted;
  try {
    extracted = tasks.run_blocking(
        [&events, &archive, &data] { return extract_client_archive(events, archive, data); });
  } catch (const std::exception& error) {
    return fail(std::string("extract task join: ") + error.what());
  }
  if (!extracted) {
    // An archive that cannot be unpacked, and that no published digest proved, may be damaged:
    // keeping it would have the next call find it complete and fail the same way forever. A
    // proven archive is not at fault (something on this disk is, such as a file in the way), nor
    // is any archive when the disk is full: it stays, and the next call unpacks it without
    // fetching it again.
    if (!proven && extracted.error().kind != FailureKind::disk_full) {
      discard_download(archive, data);
    }
    return extracted;
  }

  discard_download(archive, data);
  mark.finished();
  emit_setup(events, step, "done", 1, 1, "EverQuest client installed");
  return {};
}

}  // namespace skarnwold
