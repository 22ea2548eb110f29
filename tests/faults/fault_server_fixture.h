#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "game_folder_fixture.h"
#include "https_server.h"
#include "test_support.h"

namespace skarnwold {

// Bytes that no compressor can shrink.
inline std::string noise(std::size_t size, unsigned seed = 7) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// Every entry below a folder as "relative path" -> what it holds: a file's content, "<folder>",
// or "-> target" for a symbolic link. Two snapshots compare the whole tree at once.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  if (!fs::exists(folder)) return entries;
  for (auto walk = fs::recursive_directory_iterator(folder); walk != fs::end(walk); ++walk) {
    const std::string name = fs::relative(walk->path(), folder).string();
    // The launcher's own logs grow with every command; they are not what a command keeps or loses.
    const std::string file_name = walk->path().filename().string();
    if (file_name.starts_with("launcher.log") || file_name.starts_with("wine.log")) continue;
    if (walk->is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(walk->path()).string();
    } else if (walk->is_directory()) {
      entries[name] = "<folder>";
    } else {
      entries[name] = testing::read_text(walk->path());
    }
  }
  return entries;
}

// The names that differ between two snapshots: added, removed or changed.
inline std::vector<std::string> changed_entries(const std::map<std::string, std::string>& before,
                                                const std::map<std::string, std::string>& after) {
  std::vector<std::string> names;
  for (const auto& [name, content] : before) {
    auto found = after.find(name);
    if (found == after.end()) {
      names.push_back("-" + name);
    } else if (found->second != content) {
      names.push_back("~" + name);
    }
  }
  for (const auto& [name, content] : after) {
    if (!before.contains(name)) names.push_back("+" + name);
  }
  return names;
}

// A game folder (the override points at it) and a local HTTPS host whose first path segment names
// how it misbehaves while serving the published body at the rest of the path:
//   ok          the whole body
//   cut         a chunked body that breaks off after half, without its last chunk
//   short       a Content-Length 4096 bytes larger than the body, then the connection closes
//   stall       nothing at all until the server stops (the request's time limit runs out)
//   stall-body  half the body, then nothing
//   loop        a redirect to itself, for ever
//   headers     the body after a head of about 4 MiB of header lines
//   slow        the whole body, 16 KiB every 30 ms, so that commands can overlap with it
//   hold        half the body, then nothing until release(): wait_until_held() returns once a
//               request is there
// The stalls last until the server stops, so that only a request's time limit ends them; a test
// that meets them shortens the limits with shorten_time_limits(), and every other request keeps
// the built-in limits.
class FaultServerTest : public GameFolderTest {
 protected:
  static constexpr const char* time_limits[] = {
      "SKARNWOLD_STATUS_TIME_LIMIT_MS", "SKARNWOLD_MANIFEST_TIME_LIMIT_MS",
      "SKARNWOLD_PATCH_FILE_TIME_LIMIT_MS", "SKARNWOLD_MOD_PACK_TIME_LIMIT_MS",
      "SKARNWOLD_BASE_CLIENT_TIME_LIMIT_MS"};

  void SetUp() override {
    GameFolderTest::SetUp();
    use(server_, "ok");
    server_.routes().Get("/([a-z-]+)/(.*)",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           serve(request, response);
                         });
  }

  void TearDown() override {
    release();
    for (const char* name : time_limits) ::unsetenv(name);
  }

  // One second for every kind of request: the limit of the requests that meet a stall.
  static void shorten_time_limits() {
    for (const char* name : time_limits) ::setenv(name, "1000", 1);
  }

  // True once a request waits in "hold". False, after a wait far beyond any healthy request's,
  // when none came; the hold is then released, so that a late request cannot keep the test's
  // command waiting.
  [[nodiscard]] bool wait_until_held() {
    {
      std::unique_lock lock(hold_mutex_);
      if (hold_changed_.wait_for(lock, std::chrono::minutes(2), [this] { return held_; })) {
        return true;
      }
    }
    release();
    return false;
  }

  void release() {
    {
      std::lock_guard lock(hold_mutex_);
      released_ = true;
    }
    hold_changed_.notify_all();
  }

  // Points the launcher at `server` (its CA, and the patch host and status document under the
  // fault's prefix).
  void use(const testing::HttpsServer& server, const std::string& fault) {
    server.apply_to_this_process();
    ::setenv("SKARNWOLD_PATCH_BASE_URL", (server.base_url() + fault + "/").c_str(), 1);
    ::setenv("SKARNWOLD_STATUS_URL", (server.base_url() + fault + "/status.json").c_str(), 1);
  }

  void publish(const std::string& path, std::string body) {
    std::lock_guard lock(bodies_mutex_);
    bodies_[path] = std::move(body);
  }

  // Publishes a manifest listing these files (published too) with the files served under the
  // prefix `fault`, and these names to delete.
  void publish_manifest(const std::string& fault, const std::map<std::string, std::string>& files,
                        const std::vector<std::string>& deletions = {}) {
    Json list = Json::array();
    for (const auto& [path, content] : files) {
      publish("files/" + path, content);
      list.push_back({{"path", path}, {"sha256", sha256_hex(content)}, {"size", content.size()}});
    }
    publish("patch/manifest.json", Json({{"version", "7.1"},
                                         {"patch_url_base", server_.base_url() + fault + "/files"},
                                         {"files", list},
                                         {"delete", deletions}})
                                       .dump());
  }

  std::filesystem::path data() const { return home_ / "Library/Application Support/Skarnwold"; }

  // A gzip tar archive made by GNU tar from these files.
  std::string tar_gz(const std::map<std::string, std::string>& files) {
    const std::filesystem::path source = home_ / "tar-source";
    std::filesystem::remove_all(source);
    std::filesystem::create_directories(source);
    for (const auto& [name, content] : files) testing::write_text(source / name, content);
    const std::filesystem::path archive = home_ / "archive.tar.gz";
    EXPECT_EQ(
        testing::run_program("/bin/tar", {"czf", archive.string(), "-C", source.string(), "."})
            .exit_code,
        0);
    std::string bytes = testing::read_text(archive);
    std::filesystem::remove_all(source);
    std::filesystem::remove(archive);
    return bytes;
  }

 private:
  void serve(const httplib::Request& request, httplib::Response& response) {
    const std::string fault = request.matches[1];
    if (fault == "stall") {
      server_.stall(std::chrono::hours(1));
      response.status = 503;
      return;
    }
    if (fault == "loop") {
      response.set_redirect(request.path);
      return;
    }
    std::string body;
    {
      std::lock_guard lock(bodies_mutex_);
      auto found = bodies_.find(request.matches[2]);
      if (found == bodies_.end()) {
        response.status = 404;
        return;
      }
      body = found->second;
    }
    const char* type = "application/octet-stream";
    if (fault == "ok") {
      response.set_content(body, type);
    } else if (fault == "cut") {
      response.set_chunked_content_provider(
          type, [body, sent = false](size_t, httplib::DataSink& sink) mutable {
            if (sent) return false;
            sent = true;
            return sink.write(body.data(), body.size() / 2);
          });
    } else if (fault == "short") {
      response.set_content_provider(body.size() + 4096, type,
                                    [body](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset >= body.size()) return false;
                                      return sink.write(body.data() + offset, body.size() - offset);
                                    });
    } else if (fault == "stall-body") {
      response.set_content_provider(body.size(), type,
                                    [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset == 0)
                                        return sink.write(body.data(), body.size() / 2);
                                      // Well past the one-second limit of the client, but not
                                      // for ever: a retried download must not find every server
                                      // thread still held by its earlier tries.
                                      server_.stall(std::chrono::seconds(3));
                                      return false;
                                    });
    } else if (fault == "slow") {
      response.set_content_provider(
          body.size(), type, [this, body](size_t offset, size_t, httplib::DataSink& sink) {
            server_.stall(std::chrono::milliseconds(30));
            return sink.write(body.data() + offset,
                              std::min<size_t>(16 * 1024, body.size() - offset));
          });
    } else if (fault == "hold") {
      response.set_content_provider(body.size(), type,
                                    [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset == 0)
                                        return sink.write(body.data(), body.size() / 2);
                                      std::unique_lock lock(hold_mutex_);
                                      held_ = true;
                                      hold_changed_.notify_all();
                                      // TearDown() releases it at the latest.
                                      hold_changed_.wait(lock, [this] { return released_; });
                                      return sink.write(body.data() + offset, body.size() - offset);
                                    });
    } else if (fault == "headers") {
      for (int index = 0; index < 512; ++index) {
        response.set_header("X-Filler-" + std::to_string(index), std::string(8192, 'f'));
      }
      response.set_content(body, type);
    } else {
      response.status = 400;
    }
  }

  std::mutex bodies_mutex_;
  std::map<std::string, std::string> bodies_;
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool held_ = false;
  bool released_ = false;

 protected:
  // Last, so that it stops (and its handlers end) before the members they use are gone.
  testing::HttpsServer server_;
};

}  // namespace skarnwold
