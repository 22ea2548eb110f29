#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "game_folder_fixture.h"
#include "https_server.h"
#include "outside/host_layout.h"
#include "store_publisher.h"
#include "test_support.h"

namespace skarnwold {

// A local HTTPS patch host with several addresses ("/host/", "/mirror/", …, each a base address of
// its own), serving the signed store that publish() writes from client() with a key pair made by
// the minisign program, and beside it an unsigned manifest and client archive whose game program
// is someone else's (unsigned_program). Any object can be made to misbehave at one address
// (break_at). Requests are recorded as "/ADDRESS/NAME".
class SignedHostTest : public GameFolderTest {
 public:
  // How one address answers for one object: with this status, with half of the object and then a
  // cut connection, with these bytes in its place, or whole after this wait.
  struct Fault {
    int status = 0;
    bool cut = false;
    std::string bytes;
    std::chrono::milliseconds delay{0};
  };

 protected:
  static constexpr std::string_view unsigned_program = "MZ someone else's game program";

  void SetUp() override {
    GameFolderTest::SetUp();
    server_.apply_to_this_process();
    ASSERT_NO_FATAL_FAILURE(testing::make_store_key_pair(keys_.path()));
    use_key(true);
    use_addresses({"host"});
    server_.routes().Get("/([a-z]+)/(.*)",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           serve(request.matches[1], request.matches[2], response);
                         });
    testing::write_text(client_ / "eqgame.exe", testing::random_bytes(300'000, 1));
    testing::write_text(client_ / "Resources/spells_us.txt", testing::random_bytes(90'000, 2));
    testing::write_text(client_ / "eqclient.dll", testing::random_bytes(20'000, 3));

    // What a host without the operator's key offers in the unsigned formats.
    const std::string program(unsigned_program);
    unsigned_["files/eqgame.exe"] = program;
    unsigned_[std::string(host_layout::manifest)] = Json{
        {"version", "6.6"},
        {"patch_url_base", server_.base_url() + "host/files"},
        {"files",
         {{{"path", "eqgame.exe"},
           {"sha256", sha256_hex(program)},
           {"size", program.size()}}}}}.dump();
    testing::write_text(keys_ / "archive/everquest_rof2/eqgame.exe", program);
    ASSERT_EQ(testing::run_program("/bin/sh",
                                   {"-c", "cd \"$0\" && exec zip -q -r \"$1\" .",
                                    (keys_ / "archive").string(), (keys_ / "client.zip").string()})
                  .exit_code,
              0);
    unsigned_[std::string(host_layout::client_archive)] = testing::read_text(keys_ / "client.zip");
  }

  void TearDown() override {
    ::unsetenv("SKARNWOLD_PATCH_PUBKEY");
    ::unsetenv("SKARNWOLD_PATCH_MIRRORS");
    GameFolderTest::TearDown();
  }

  // Builds the launcher as one with the patch key, or as one without any.
  void use_key(bool keyed) {
    if (keyed) {
      ::setenv("SKARNWOLD_PATCH_PUBKEY", testing::read_text(keys_ / "key.pub").c_str(), 1);
    } else {
      ::setenv("SKARNWOLD_PATCH_PUBKEY", "", 1);
    }
  }

  // The patch host's address first, the mirrors after it.
  void use_addresses(const std::vector<std::string>& addresses) {
    ::setenv("SKARNWOLD_PATCH_BASE_URL", (server_.base_url() + addresses.front() + "/").c_str(), 1);
    std::string mirrors;
    for (std::size_t at = 1; at < addresses.size(); ++at) {
      mirrors += (mirrors.empty() ? "" : " ") + server_.base_url() + addresses[at] + "/";
    }
    ::setenv("SKARNWOLD_PATCH_MIRRORS", mirrors.c_str(), 1);
  }

  // Publishes client() to the store, with any further arguments of the publishing tool.
  void publish(std::vector<std::string> extra = {}) {
    testing::publish_store(client_, host_, keys_.path(), std::move(extra));
  }

  std::string stored(const std::string& name) { return testing::read_text(host_ / name); }

  void break_at(const std::string& address, const std::string& name, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[{address, name}] = std::move(fault);
  }
  // Serves `bytes` as the object `name` at every address, as a host that offers it unsigned.
  void offer_unsigned(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    unsigned_[name] = std::move(bytes);
  }
  void mend() {
    std::lock_guard lock(mutex_);
    faults_.clear();
  }

  std::vector<std::string> take_requests() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }

  // The launcher's data folder (the Mac flavour's, which the tests run as).
  std::filesystem::path data() const { return home_ / "Library/Application Support/Skarnwold"; }

  // A player who never patched: nothing in the data folder but the game folder's override, and an
  // empty game folder.
  void forget_player() {
    for (const auto& entry : std::filesystem::directory_iterator(data())) {
      if (entry.path().filename() != "eqdir.txt") std::filesystem::remove_all(entry.path());
    }
    std::filesystem::remove_all(game());
    std::filesystem::create_directories(game());
  }

  testing::TempDir keys_;
  std::filesystem::path client_ = keys_ / "client";
  std::filesystem::path host_ = keys_ / "host";

 private:
  void serve(const std::string& address, const std::string& name, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    requests_.push_back("/" + address + "/" + name);
    std::string body;
    if (auto found = unsigned_.find(name); found != unsigned_.end()) {
      body = found->second;
    } else if (std::ifstream in(host_ / name, std::ios::binary);
               name.starts_with("patch/store/") && in) {
      body.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      response.status = 404;
      return;
    }
    const auto fault = faults_.find({address, name});
    if (fault == faults_.end()) {
      response.set_content(body, "application/octet-stream");
    } else if (fault->second.status != 0) {
      response.status = fault->second.status;
    } else if (fault->second.cut) {
      response.set_chunked_content_provider(
          "application/octet-stream",
          [body, sent = false](size_t, httplib::DataSink& sink) mutable {
            if (sent) return false;
            sent = true;
            return sink.write(body.data(), body.size() / 2);
          });
    } else if (fault->second.delay.count() > 0) {
      response.set_chunked_content_provider(
          "application/octet-stream",
          [body, delay = fault->second.delay](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(delay);
            if (!sink.write(body.data(), body.size())) return false;
            sink.done();
            return true;
          });
    } else {
      response.set_content(fault->second.bytes, "application/octet-stream");
    }
  }

  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> unsigned_;
  std::map<std::pair<std::string, std::string>, Fault> faults_;

 protected:
  // Last, so that it stops (and its handlers end) before the members they use are gone.
  testing::HttpsServer server_;
};

}  // namespace skarnwold
