#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "game_folder_fixture.h"
#include "https_server.h"
#include "records/records.h"

namespace skarnwold {

// A game folder, and a local HTTPS patch host that the launcher trusts through the CA setting. The
// host serves the manifest at "/patch/manifest.json" and the published files under "/files/"; both
// can be changed between calls. Requests are recorded as "METHOD target" lines, the target as it
// came over the wire, before the answer is sent, with the client's port.
class PatchServerTest : public GameFolderTest {
 protected:
  void SetUp() override {
    GameFolderTest::SetUp();
    server_.apply_to_this_process();
    server_.routes().set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response&) {
          std::lock_guard lock(mutex_);
          requests_.push_back(request.method + " " + request.target);
          ports_.push_back(request.remote_port);
          return httplib::Server::HandlerResponse::Unhandled;
        });
    server_.routes().Get("/patch/manifest\\.json",
                         [this](const httplib::Request&, httplib::Response& response) {
                           std::lock_guard lock(mutex_);
                           response.status = manifest_status_;
                           response.set_content(manifest_, "application/json");
                         });
    server_.routes().Get("/files/(.*)",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           std::lock_guard lock(mutex_);
                           auto found = files_.find(request.matches[1]);
                           if (found == files_.end()) {
                             response.status = 404;
                           } else {
                             response.set_content(found->second, "application/octet-stream");
                           }
                         });
  }

  // Serves `content` under "/files/" and describes it as the manifest would.
  ManifestFile publish(const std::string& path, const std::string& content) {
    std::lock_guard lock(mutex_);
    files_[path] = content;
    return ManifestFile{path, sha256_hex(content), content.size()};
  }

  // The manifest document's text and the status it is served with.
  void set_manifest(std::string text, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(text);
    manifest_status_ = status;
  }

  // Serves a manifest with these files (and any other members given).
  void serve_manifest(const std::vector<ManifestFile>& files, Json extra = Json::object()) {
    Json manifest = {{"version", "7.1"}, {"patch_url_base", server_.base_url() + "files"}};
    manifest["files"] = files;
    for (auto& [name, value] : extra.items()) manifest[name] = value;
    set_manifest(manifest.dump());
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The client's port of each recorded request: one port, one connection.
  std::vector<int> request_ports() {
    std::lock_guard lock(mutex_);
    return ports_;
  }

  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> ports_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::map<std::string, std::string> files_;
  // Last, so that it stops (and its handlers end) before the members they use are gone.
  testing::HttpsServer server_;
};

}  // namespace skarnwold
