#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "game_folder_fixture.h"
#include "https_server.h"
#include "shell/records.h"

namespace skarnwold {

// A game folder, and a local HTTPS patch host that the launcher trusts through the CA setting.
// Requests are recorded as "METHOD target" lines, the target as it came over the wire, before
// the answer is sent.
class PatchServerTest : public GameFolderTest {
 protected:
  void SetUp() override {
    GameFolderTest::SetUp();
    server_.apply_to_this_process();
    server_.routes().set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(requests_mutex_);
      requests_.push_back(request.method + " " + request.target);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }

  // Serves `content` under "/files/" and describes it as the manifest would.
  ManifestFile publish(const std::string& path, const std::string& content) {
    server_.serve("/files/" + path, content);
    return ManifestFile{path, sha256_hex(content), content.size()};
  }

  // Serves the manifest with these files (and any other members given).
  void serve_manifest(const std::vector<ManifestFile>& files, Json extra = Json::object()) {
    Json manifest = {{"version", "7.1"}, {"patch_url_base", server_.base_url() + "files"}};
    manifest["files"] = files;
    for (auto& [name, value] : extra.items()) manifest[name] = value;
    server_.serve("/patch/manifest.json", manifest.dump(), "application/json");
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(requests_mutex_);
    return requests_;
  }

  testing::HttpsServer server_;
  std::mutex requests_mutex_;
  std::vector<std::string> requests_;
};

}  // namespace skarnwold
