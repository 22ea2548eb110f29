#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/http.h"
#include "base/tar_archive.h"
#include "base/text.h"
#include "mods/mod_packs.h"
#include "mods/pack_lock.h"
#include "outside/settings.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// At most one "downloading" event per this many bytes received, so that a fast download does not
// flood the page.
constexpr std::uint64_t progress_step = 256 * 1024;

// A file open for writing, closed on destruction.
class OutputFile {
 public:
  // Creates or truncates the file. The error is the system's text.
  static Result<OutputFile> create(const fs::path& path) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) return fail(system_error_text(errno));
    return OutputFile(descriptor);
  }

  OutputFile(OutputFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  OutputFile& operator=(OutputFile&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  ~OutputFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }

  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t count = ::write(descriptor_, bytes.data(), bytes.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        return fail(system_error_text(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(count));
    }
    return {};
  }

  // Closes the file; a delayed write error shows up here.
  Status close() {
    const int descriptor = std::exchange(descriptor_, -1);
    if (descriptor >= 0 && ::close(descriptor) != 0) return fail(system_error_text(errno));
    return {};
  }

 private:
  explicit OutputFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

}  // namespace

Result<ModPackInfo> download_mod_pack(std::string_view key, const EventSink& events) {
  const ModPack* pack = find_mod_pack(key);
  if (pack == nullptr) return fail("unknown mod pack: " + std::string(key));
  const std::optional<std::string> url = mod_pack_url(*pack);
  if (!url) return fail("this pack has no download URL configured yet");

  const fs::path game_folder = TRY(eq_dir());
  const fs::path folder = pack_folder(game_folder, pack->key);
  if (Status created = create_folders(folder); !created) {
    return fail("create pack dir: " + created.error().message);
  }
  // Held until the pack is unpacked and marked: a second download of the same pack would write
  // the same archive.
  const PackLock lock = TRY(PackLock::acquire(folder));
  std::error_code ignored;
  fs::remove(folder / pack_marker_name, ignored);

  Result<http::Client> client =
      http::Client::create({.total_timeout = settings::mod_pack_time_limit(),
                            .follow_redirects = true,
                            .ca_bundle = settings::ca_bundle()});
  if (!client) return fail("client: " + client.error().message);

  emit_progress(events, key, "connecting", 0, 0);
  const fs::path archive_path = folder / pack_archive_name;
  std::optional<OutputFile> archive_file;
  // Set when a handler ends the transfer for a reason of its own.
  std::optional<std::string> stopped;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  const http::HttpResult<http::Response> response = client->get_streamed(
      *url,
      [&](const http::Response& head) {
        if (!http::is_success(head.status)) return false;
        total = head.content_length.value_or(0);
        Result<OutputFile> created = OutputFile::create(archive_path);
        if (!created) {
          stopped = "create archive file: " + created.error().message;
          return false;
        }
        archive_file = std::move(*created);
        return true;
      },
      [&](std::string_view chunk) {
        if (Status written = archive_file->write(chunk); !written) {
          stopped = "write chunk: " + written.error().message;
          return false;
        }
        received += chunk.size();
        if (received - reported > progress_step) {
          emit_progress(events, key, "downloading", received, total);
          reported = received;
        }
        return true;
      });
  if (stopped) return fail(*stopped);
  if (!response) {
    const char* label = response.error().at == http::FailedAt::request ? "download: " : "stream: ";
    return fail(label + response.error().message);
  }
  if (!http::is_success(response->status)) {
    return fail("server returned " + http::status_text(response->status));
  }
  if (!archive_file) {
    // Every 2xx answer passes through the head handler; should one not, nothing was written.
    return fail("download: the answer came without its head");
  }
  if (Status closed = archive_file->close(); !closed) {
    return fail("write chunk: " + closed.error().message);
  }
  emit_progress(events, key, "downloading", received, std::max(total, received));
  emit_progress(events, key, "extracting", 0, 0);

  {
    Result<TarGzArchive> archive = TarGzArchive::open(archive_path);
    if (!archive) return fail("open archive: " + archive.error().message);
    if (Status extracted = archive->extract_to(folder); !extracted) {
      return fail("extract: " + extracted.error().message);
    }
  }
  fs::remove(archive_path, ignored);

  Result<OutputFile> marker = OutputFile::create(folder / pack_marker_name);
  if (!marker) return fail("mark installed: " + marker.error().message);
  if (Status written = marker->write("ok"); !written) {
    return fail("mark installed: " + written.error().message);
  }
  if (Status closed = marker->close(); !closed) {
    return fail("mark installed: " + closed.error().message);
  }

  const std::uint64_t size = dir_size(folder);
  emit_progress(events, key, "done", size, size);
  return ModPackInfo{.key = std::string(pack->key),
                     .label = std::string(pack->label),
                     .installed = true,
                     .downloadable = true,
                     .url = url,
                     .bytes = size};
}

}  // namespace skarnwold
