#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "outside/host_layout.h"
#include "patch_server_fixture.h"
#include "store/index.h"
#include "store/release.h"
#include "store_publisher.h"
#include "test_support.h"

namespace skarnwold {

// A patch host serving the store that publish() writes from client(), with a key pair made by the
// minisign program. Chunk objects can be made to answer with an error status (broken_).
class StoreHostTest : public PatchServerTest {
 protected:
  void SetUp() override {
    PatchServerTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(testing::make_store_key_pair(keys_.path()));
    ::setenv("SKARNWOLD_PATCH_PUBKEY", testing::read_text(keys_ / "key.pub").c_str(), 1);
    // "/mirror/…" is a second address of the same host, which never serves a stale document.
    server_.routes().Get("/(mirror/)?patch/store/(.*)",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           const std::string name = "patch/store/" + request.matches[2].str();
                           while (is_held(name))
                             std::this_thread::sleep_for(std::chrono::milliseconds(10));
                           std::lock_guard lock(mutex_);
                           if (request.matches[1].str().empty() && !stale_release_.empty() &&
                               name == host_layout::store_release) {
                             response.set_content(stale_release_, "application/json");
                             return;
                           }
                           if (auto broken = broken_.find(name); broken != broken_.end()) {
                             response.status = broken->second;
                             return;
                           }
                           std::ifstream in(host_ / name, std::ios::binary);
                           if (!in) {
                             response.status = 404;
                             return;
                           }
                           response.set_content(std::string(std::istreambuf_iterator<char>(in), {}),
                                                "application/octet-stream");
                           served_.push_back(name);
                         });
    testing::write_text(client_ / "eqgame.exe", testing::random_bytes(1'500'000, 1));
    testing::write_text(client_ / "Resources/spells_us.txt", testing::random_bytes(400'000, 2));
    testing::write_text(client_ / "eqclient.dll", testing::random_bytes(70'000, 3));
    testing::write_text(client_ / "empty.txt", "");
  }

  void TearDown() override {
    release_objects();
    ::unsetenv("SKARNWOLD_PATCH_PUBKEY");
    ::unsetenv("SKARNWOLD_PATCH_MIRRORS");
    PatchServerTest::TearDown();
  }

  void publish(std::vector<std::string> extra = {}) {
    testing::publish_store(client_, host_, keys_.path(), std::move(extra));
  }

  store::Index current_index() {
    const store::Release release = store::read_release_document_unchecked(
                                       testing::read_text(host_ / host_layout::store_release))
                                       .value();
    return store::read_index_object(
               testing::read_text(host_ / host_layout::store_index(release.index_sha256)),
               release.index_size, release.index_sha256)
        .value();
  }

  static std::set<std::string> chunk_objects(const store::Index& index) {
    std::set<std::string> names;
    for (const store::IndexFile& file : index.files) {
      for (const store::ChunkReference& chunk : file.chunks) {
        names.insert(host_layout::store_chunk(chunk.sha256));
      }
    }
    return names;
  }

  // The chunk objects served since the last call, as a set, and the count of them.
  std::multiset<std::string> take_served_chunks() {
    std::lock_guard lock(mutex_);
    std::multiset<std::string> chunks;
    for (const std::string& name : served_) {
      if (name.starts_with(host_layout::store_chunks)) chunks.insert(name);
    }
    served_.clear();
    return chunks;
  }

  void break_object(const std::string& name, int status) {
    std::lock_guard lock(mutex_);
    broken_[name] = status;
  }
  void mend_objects() {
    std::lock_guard lock(mutex_);
    broken_.clear();
  }

  // A held object's answer waits until release_objects().
  void hold_object(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert(name);
  }
  void release_objects() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  bool is_held(const std::string& name) {
    std::lock_guard lock(mutex_);
    return held_.contains(name);
  }

  // The game folder holds exactly the client's files.
  void expect_game_is_client() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(client_)) {
      if (!entry.is_regular_file()) continue;
      const std::filesystem::path relative = std::filesystem::relative(entry.path(), client_);
      EXPECT_EQ(testing::read_text(game() / relative), testing::read_text(entry.path()))
          << relative;
    }
  }

  testing::TempDir keys_;
  testing::TempDir publisher_;
  std::filesystem::path client_ = publisher_ / "client";
  std::filesystem::path host_ = publisher_ / "host";
  std::vector<std::string> served_;
  std::map<std::string, int> broken_;
  std::set<std::string> held_;
  // What the patch host's address serves as its release document, as a cache that has not caught
  // up with a publish would; empty: the current one.
  std::string stale_release_;
};

}  // namespace skarnwold
