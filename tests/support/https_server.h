#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <httplib.h>

namespace skarnwold::testing {

// A real HTTPS server on 127.0.0.1, for tests. At start it makes a fresh test CA and a server
// certificate for "localhost" and 127.0.0.1 signed by it, in a temporary folder. The launcher
// trusts the CA through the SKARNWOLD_CA_BUNDLE setting, which environment() sets (test builds
// read settings from the environment); certificate checks are never relaxed.
//
// For the tests of a bad certificate the server can present, signed by the same trusted CA, one
// made for another host name only ("elsewhere.test"), or one whose validity ended long ago.
class HttpsServer {
 public:
  enum class Certificate { valid, other_host, expired };

  explicit HttpsServer(Certificate certificate = Certificate::valid);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Handlers are added before or while serving: routes().Get("/x", handler).
  httplib::Server& routes();

  // "https://localhost:PORT/"
  std::string base_url() const;
  // The test CA's certificate file.
  const std::filesystem::path& ca_file() const;
  // SKARNWOLD_CA_BUNDLE, SKARNWOLD_PATCH_BASE_URL (= base_url()), a short
  // SKARNWOLD_DOWNLOAD_RETRY_DELAY_MS and any `extra` values, for
  // run_invoke(); apply_to_this_process() sets the same in this process's environment.
  std::map<std::string, std::string> environment(
      std::map<std::string, std::string> extra = {}) const;
  void apply_to_this_process() const;

  // Serves `content` at `path` with a Content-Length.
  void serve(const std::string& path, std::string content,
             const std::string& content_type = "application/octet-stream");

  // Serves `size` bytes made on the fly (`start`, then blanks) at `path`, never held whole: with
  // a Content-Length when `announce_length`, otherwise chunked. For answers far over a limit.
  void serve_generated(const std::string& path, std::uint64_t size, bool announce_length,
                       std::string start = "");

  // Waits up to `duration`, or less when the server stops: for handlers that stall.
  void stall(std::chrono::milliseconds duration);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace skarnwold::testing
