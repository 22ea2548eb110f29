#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <future>
#include <optional>
#include <set>

#include "base/beneath.h"
#include "base/files.h"
#include "base/folder_lock.h"
#include "base/text.h"
#include "net/download.h"
#include "net/failure_text.h"
#include "net/http.h"
#include "outside/downloads.h"
#include "outside/settings.h"
#include "patcher/manifest.h"
#include "patcher/patcher.h"
#include "paths/paths.h"
#include "store/chunks_on_disk.h"
#include "store/current.h"
#include "store/file_writer.h"
#include "store/patch_files.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

bool is_plain_http_address(std::string_view address) {
  constexpr std::string_view scheme = "http://";
  return address.size() >= scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), address.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

// The base without its trailing slashes, one slash, and the path exactly as the manifest writes it.
std::string download_address(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + std::string(path);
}

// What leads the player's sentence when patching fails.
constexpr char patch_failed_lead[] = "The game files could not be updated";

// One file's download request: streamed into its temporary file while hashing, so memory stays
// bounded whatever the file's size. A failed request, a failed read or a digest mismatch is
// reported before any trouble on disk, and leaves nothing of the file behind (neither the temporary
// file nor the folders made for it).
std::expected<DownloadRequest, DownloadError> download_request(const fs::path& game_folder,
                                                               std::string_view patch_url_base,
                                                               const ManifestFile& file) {
  Result<std::string> address = http::parse_url(download_address(patch_url_base, file.path));
  if (!address) {
    return std::unexpected(
        DownloadError{.failure = DownloadFailure::request, .message = address.error().message});
  }
  const fs::path target = game_folder / file.path;
  return DownloadRequest{.url = *address,
                         .root = game_folder,
                         .file = temporary_file_path(target),
                         .target = target,
                         .sha256 = file.sha256,
                         .expected_size = file.size,
                         .make_folders = true,
                         .read_past_disk_errors = true,
                         .retry = settings::download_retry_policy()};
}

// The text of a file's failed download.
Error download_failure_text(const fs::path& game_folder, const ManifestFile& file,
                            const DownloadError& error) {
  const fs::path target = game_folder / file.path;
  const fs::path temporary = temporary_file_path(target);
  switch (error.failure) {
    case DownloadFailure::request:
      return Error{"download " + file.path + ": " + error.message};
    case DownloadFailure::body:
      return Error{"read " + file.path + ": " + error.message};
    case DownloadFailure::status:
      return Error{"download " + file.path + " returned " + http::status_text(error.status)};
    case DownloadFailure::digest:
      // A body longer than the manifest's size is stopped before its digest is whole.
      if (error.sha256.empty())
        return Error{file.path + ": sha256 mismatch (" + error.message + ")"};
      return Error{file.path + ": sha256 mismatch (expected " + file.sha256 + ", got " +
                   error.sha256 + ")"};
    case DownloadFailure::make_folder:
      return Error{"mkdir " + path_text(error.folder) + ": " + error.message};
    case DownloadFailure::no_space:
    case DownloadFailure::open_file:
    case DownloadFailure::write_file:
      return Error{"write tmp " + path_text(temporary) + ": " + error.message};
    case DownloadFailure::cancelled:
      return Error{std::string(patch_cancelled_text)};
    case DownloadFailure::rename:
      // rename() replaces whatever is at the target in one step, a symbolic link included (the
      // link itself, not the file it points to).
      return Error{"rename " + path_text(temporary) + " -> " + path_text(target) + ": " +
                   error.message};
  }
  return Error{"download " + file.path + ": " + error.message};
}

// Removes a listed file. Errors are ignored, and a folder is never removed: only files and links.
// The name is resolved beneath the game folder, so that no link on disk turns the deletion
// elsewhere.
void delete_listed(const BeneathFolder& game, const std::string& entry) {
  if (!is_usable_manifest_path(entry)) return;
  const SystemResult<struct stat> status = game.status(entry);
  if (!status || S_ISDIR(status->st_mode)) return;
  (void)game.unlink(entry);
}

// Removes the temporary files that earlier runs left (a crash, a kill) and that this run will not
// continue, with their records: only the temporary names of the files about to be downloaded are
// kept, for resume. Every temporary name ends in ".skarnwold-tmp", those of older launchers too.
void remove_stale_temporary_files(const BeneathFolder& game,
                                  const std::vector<ManifestFile>& selected) {
  std::set<fs::path> current;
  for (const ManifestFile& file : selected) {
    current.insert(temporary_file_path(fs::path(file.path)).lexically_normal());
  }
  std::error_code error;
  fs::recursive_directory_iterator walk(game.path(), error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::path name = walk->path().filename();
    if (name.extension() != ".skarnwold-tmp") continue;
    std::error_code kind_error;
    if (!walk->is_regular_file(kind_error) || walk->is_symlink(kind_error)) continue;
    const fs::path relative = walk->path().lexically_relative(game.path());
    if (current.contains(relative.lexically_normal())) continue;
    (void)game.unlink(relative);
    (void)game.unlink(resume_file_for(relative));
    (void)game.unlink(store::kept_part_record_path(relative));
  }
}

// The files out of date, and with them, in manifest order, those the manifest both lists and
// deletes: the deletion says the bytes on disk are not to be kept, so such a file is fetched again
// whatever the digest cache says of it.
std::vector<ManifestFile> with_deleted_and_listed(std::vector<ManifestFile> selected,
                                                  const Manifest& manifest) {
  const std::set<std::string> deleted(manifest.delete_paths.begin(), manifest.delete_paths.end());
  std::set<std::string> chosen;
  for (const ManifestFile& file : selected) chosen.insert(file.path);
  std::vector<ManifestFile> files;
  for (const ManifestFile& file : manifest.files) {
    if (chosen.contains(file.path) || deleted.contains(file.path)) files.push_back(file);
  }
  return files;
}

// The files of `index` that `selected` lists, in the index's order.
std::vector<store::IndexFile> out_of_date_files(const store::Index& index,
                                                const std::vector<ManifestFile>& selected) {
  std::set<std::string> out_of_date;
  for (const ManifestFile& file : selected) out_of_date.insert(file.path);
  std::vector<store::IndexFile> files;
  for (const store::IndexFile& file : index.files) {
    if (out_of_date.contains(file.path)) files.push_back(file);
  }
  return files;
}

// What the disk holds, looked at while the release document is on its way: the digest cache and,
// when the data folder holds the index the last check kept, the files out of date against that
// index and what their old versions hold. The release usually names that index (the launch check
// fetched it); when it names another, only the cache is used.
struct EarlyLook {
  // The game folder's lock, taken first, so that nothing else writes the folder while it is
  // looked at; or why it could not be taken.
  std::optional<FolderLock> lock;
  Error lock_failure;
  DigestCache digests;
  std::string index_sha256;
  std::vector<ManifestFile> selected;
  std::vector<store::IndexFile> files;
  std::optional<std::vector<store::FileOnDisk>> disk;
};

// Only reads: the patch proves every byte it takes from the disk again as it writes.
EarlyLook look_early(const fs::path& game_folder, const CancelFlag* cancel) {
  EarlyLook look;
  Result<FolderLock> lock = lock_game_folder();
  if (!lock) {
    look.lock_failure = std::move(lock.error());
    return look;
  }
  look.lock = std::move(*lock);
  // A stop asked for while this run waited for another is kept for it: the caller ends there.
  if (is_cancelled(cancel)) return look;
  look.digests = DigestCache::open(game_folder);
  std::optional<store::HeldIndex> held = store::held_index();
  if (!held) return look;
  look.index_sha256 = held->sha256;
  look.selected = select_out_of_date(game_folder, listed_files(held->index), look.digests,
                                     DigestUse::trust_cache, cancel);
  look.files = out_of_date_files(held->index, look.selected);
  if (const SystemResult<BeneathFolder> game = BeneathFolder::open(game_folder)) {
    look.disk = store::look_at_files(*game, look.files, cancel);
  }
  return look;
}

// Patches from the signed store's release: the files out of date are written from their chunks,
// fetching only those the player does not have.
Result<std::uint32_t> apply_release(const store::CheckedRelease& release, const EventSink& events,
                                    const CancelFlag* cancel, http::Share& share,
                                    std::future<EarlyLook>& early) {
  const fs::path game_folder = TRY(eq_dir());
  const fs::path staging = TRY(store::chunk_staging_folder());
  http::ClientOptions client_options =
      settings::download_client_options(settings::patch_file_time_limit());
  client_options.cancel = cancel;
  client_options.share = &share;

  EarlyLook look = early.get();
  if (!look.lock) return fail(std::move(look.lock_failure));
  if (is_cancelled(cancel)) return fail(std::string(patch_cancelled_text));
  const SystemResult<BeneathFolder> game = BeneathFolder::open(game_folder);
  DigestCache digests = std::move(look.digests);
  const bool looked = look.disk && look.index_sha256 == release.release.index_sha256;
  const std::vector<ManifestFile> selected =
      looked ? std::move(look.selected)
             : select_out_of_date(game_folder, listed_files(release.index), digests,
                                  DigestUse::trust_cache);
  if (game) remove_stale_temporary_files(*game, selected);
  const std::vector<store::IndexFile> files =
      looked ? std::move(look.files) : out_of_date_files(release.index, selected);

  PatchProgress progress{.stage = "downloading"};
  progress.files_total = static_cast<std::uint32_t>(files.size());
  // The bytes the events count are those fetched, compressed as they travel.
  const auto update = [&](const store::ChunkProgress& now) {
    progress.files_done = static_cast<std::uint32_t>(now.files_done);
    progress.bytes_done = now.fetched;
    progress.bytes_total = now.to_fetch;
    progress.current_file = now.current_file;
  };
  Result<store::ChunkPatchSummary> patched = store::patch_files(
      files, {.game_folder = game_folder,
              .staging = staging,
              .addresses = settings::patch_addresses(),
              .client_options = client_options,
              .retry = settings::download_retry_policy(),
              .lead = patch_failed_lead,
              .cancelled_text = std::string(patch_cancelled_text),
              .looked = looked ? &*look.disk : nullptr,
              .on_progress =
                  [&](const store::ChunkProgress& now) {
                    update(now);
                    emit_patch(events, progress);
                  },
              .on_retry_wait =
                  [&](const store::ChunkProgress& now, const RetryWait& wait) {
                    update(now);
                    emit_waiting(events, "patch-progress", Json(progress), wait.wait, wait.attempt,
                                 retry_reason(failure_kind(wait.cause)));
                  },
              .on_placed =
                  [&](const store::IndexFile& file, int descriptor) {
                    if (descriptor < 0) {
                      digests.forget(file.path);
                    } else {
                      digests.record_in_place(file.path, descriptor, file.sha256);
                    }
                  }});
  if (!patched) return fail(patched.error().message);
  // Deleted once every file is in place, so that a patch that cannot start (no room on the disk)
  // or stops leaves the folder as it was; a name the index lists is its new file's.
  if (const SystemResult<BeneathFolder> patched_folder = BeneathFolder::open(game_folder)) {
    std::set<std::string_view> listed;
    for (const store::IndexFile& file : release.index.files) listed.insert(file.path);
    for (const std::string& entry : release.index.deletions) {
      if (!listed.contains(entry)) delete_listed(*patched_folder, entry);
    }
  }
  progress.stage = "done";
  progress.current_file.clear();
  emit_patch(events, progress);
  return progress.files_total;
}

}  // namespace

Result<std::uint32_t> apply_updates(const EventSink& events, const CancelFlag* cancel) {
  // Every request of the call shares its connections: the files start on the connection that
  // brought the manifest or the release, with no new handshake, and the host's protocol already
  // known.
  Result<http::Share> share = http::Share::create();
  if (!share) return fail("client: ", share.error());
  // The disk is looked at while the release document and its index are on their way: the first
  // request waits for no disk, and the look for no answer.
  std::future<EarlyLook> early;
  if (const Result<fs::path> game_folder = eq_dir()) {
    early = std::async(std::launch::async, look_early, *game_folder, cancel);
  }
  const store::GameFileSource source =
      TRY(store::game_file_source({.cancel = cancel, .share = &*share}));
  if (source.release) {
    // The game folder's failure is the answer once the host's had its turn.
    if (!early.valid()) return fail(eq_dir().error());
    return apply_release(*source.release, events, cancel, *share, early);
  }
  const Manifest manifest = TRY(fetch_manifest(&*share));
  // Every file comes over HTTPS, whatever the manifest names: the client would refuse a plain-http
  // address anyway, but only this text tells the operator which setting to mend.
  if (is_plain_http_address(manifest.patch_url_base)) {
    return fail("refused the manifest's plain-http patch_url_base: " + manifest.patch_url_base +
                " (patch files are fetched over https only)");
  }
  const fs::path game_folder = TRY(eq_dir());
  if (!early.valid()) early = std::async(std::launch::deferred, look_early, game_folder, cancel);
  // The options of every transfer of the call; the player's cancel stops them all.
  http::ClientOptions client_options =
      settings::download_client_options(settings::patch_file_time_limit());
  client_options.cancel = cancel;
  client_options.share = &*share;
  if (Result<http::Client> client = http::Client::create(client_options); !client) {
    return fail("client: ", client.error());
  }

  // Held to the end of the call (the early look took it); a second run waits there and then finds
  // the files in place. The lock lives in the data folder, so it holds before the game folder
  // exists.
  EarlyLook look = early.get();
  if (!look.lock) return fail(std::move(look.lock_failure));
  // A stop asked for while this run waited for another is kept for it, and ends it here.
  if (is_cancelled(cancel)) return fail(std::string(patch_cancelled_text));
  DigestCache digests = std::move(look.digests);
  const std::vector<ManifestFile> selected = with_deleted_and_listed(
      select_out_of_date(game_folder, manifest.files, digests, DigestUse::trust_cache), manifest);
  PatchProgress progress{.stage = "downloading"};
  progress.files_total = static_cast<std::uint32_t>(selected.size());
  for (const ManifestFile& file : selected) progress.bytes_total += file.size;
  std::vector<PlannedFile> planned;
  for (const ManifestFile& file : selected) {
    planned.push_back({.path = game_folder / file.path, .size = file.size});
  }
  // download_many keeps up to its window of files complete beside their old copies. Checked before
  // anything is deleted, so that a patch that cannot start leaves the game folder as it was.
  if (std::optional<std::string> shortfall =
          check_free_space(game_folder, space_needed(planned, ParallelLimits{}.window()))) {
    return fail(worded_failure(FailureKind::disk_full, {.lead = patch_failed_lead}, *shortfall));
  }
  const SystemResult<BeneathFolder> game = BeneathFolder::open(game_folder);
  if (game) {
    for (const std::string& entry : manifest.delete_paths) delete_listed(*game, entry);
    remove_stale_temporary_files(*game, selected);
  }

  // Several files arrive at once, but the page hears of them, and they are put in place, one after
  // another in manifest order, as if they came one by one: the event before a file follows the
  // event after the one before it.
  const auto announce = [&](std::size_t index) {
    progress.current_file = selected[index].path;
    emit_patch(events, progress);
  };
  if (!selected.empty()) announce(0);
  // The placed files are examined through the game folder opened once more now that the
  // downloads have made it, resolved beneath it like the downloads themselves.
  std::optional<SystemResult<BeneathFolder>> placed_in;
  const auto record_placed = [&](const ManifestFile& file) {
    if (!placed_in) placed_in = BeneathFolder::open(game_folder);
    SystemResult<FileDescriptor> placed =
        *placed_in ? (*placed_in)->open(file.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)
                   : std::unexpected((*placed_in).error());
    if (!placed) {
      digests.forget(file.path);
      return;
    }
    digests.record_in_place(file.path, placed->get(), file.sha256);
  };
  std::expected<void, ManyDownloadsError> downloaded = download_many(
      client_options, selected.size(),
      [&](std::size_t index) {
        std::expected<DownloadRequest, DownloadError> request =
            download_request(game_folder, manifest.patch_url_base, selected[index]);
        // A file that waits to try again is told with the patch's progress so far: the transfers
        // and their waits run on this thread, like the events after each file.
        if (request) {
          request->on_retry_wait = [&, index](const RetryWait& wait) {
            PatchProgress waiting = progress;
            waiting.current_file = selected[index].path;
            emit_waiting(events, "patch-progress", Json(waiting), wait.wait, wait.attempt,
                         retry_reason(failure_kind(wait.cause)));
          };
        }
        return request;
      },
      [&](std::size_t index, const Downloaded&) {
        const ManifestFile& file = selected[index];
        record_placed(file);
        progress.files_done += 1;
        progress.bytes_done += file.size;
        emit_patch(events, progress);
        if (index + 1 < selected.size()) announce(index + 1);
        return std::nullopt;
      });
  if (!downloaded) {
    const ManyDownloadsError& failure = downloaded.error();
    return fail(worded_failure(
        failure_kind(failure.error), {.lead = patch_failed_lead},
        download_failure_text(game_folder, selected[failure.index], failure.error).message,
        failure.error.status));
  }
  progress.stage = "done";
  progress.current_file.clear();
  emit_patch(events, progress);
  return progress.files_total;
}

}  // namespace skarnwold
