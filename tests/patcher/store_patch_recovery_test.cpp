// A patch from the signed chunk store that recovers, against a real HTTPS host that serves what
// skarnwold-publish wrote: from an address that fails or lags behind, through the mirrors after
// it, and from a stop (a missing chunk, Cancel, kill -9) half-way through files that share their
// first chunks.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "outside/host_layout.h"
#include "patcher/patcher.h"
#include "store/release.h"
#include "store_host_fixture.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::random_bytes;
using testing::read_text;
using testing::write_text;

// A cache in front of the patch host still serves the release document from before the last
// publish: the mirror after it offers the release already accepted, and the patch goes on.
TEST_F(StoreHostTest, AnOlderReleaseFromOneAddressSendsTheCheckToTheNext) {
  publish();
  const std::string first_release = read_text(host_ / host_layout::store_release);
  write_text(client_ / "eqclient.dll", random_bytes(70'000, 6));
  publish();
  ASSERT_EQ(value_of("check_for_updates")["manifest_version"], "2");
  {
    std::lock_guard lock(mutex_);
    stale_release_ = first_release;
  }
  EXPECT_TRUE(error_of("check_for_updates").starts_with(store::older_release_lead));
  ::setenv("SKARNWOLD_PATCH_MIRRORS", (server_.base_url() + "mirror/").c_str(), 1);
  const Answer patched = call("apply_updates");
  ASSERT_EQ(patched.kind, Answer::Kind::value) << patched.error;
  expect_game_is_client();
}

TEST_F(StoreHostTest, AMirrorServesWhenThePatchHostCannotBeReached) {
  publish();
  ::setenv("SKARNWOLD_PATCH_MIRRORS", server_.base_url().c_str(), 1);
  ::setenv("SKARNWOLD_PATCH_BASE_URL", "https://127.0.0.1:1/", 1);
  ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
  expect_game_is_client();
}

// A damaged chunk at the patch host is asked of the mirror at once, however it is damaged; only
// when the mirror fails too does the patch fail, with the patch host's failure first.
TEST_F(StoreHostTest, ADamagedChunkIsTakenFromTheMirror) {
  publish();
  const store::Index index = current_index();
  const std::string chunk = host_layout::store_chunk(index.files.front().chunks.front().sha256);
  const std::string chunk_bytes = read_text(host_ / chunk);
  // The mirror serves a copy of the store made before the damage.
  testing::TempDir mirror;
  fs::copy(host_, mirror.path(), fs::copy_options::recursive);
  server_.routes().Get("/whole/(.*)",
                       [&](const httplib::Request& request, httplib::Response& response) {
                         std::ifstream in(mirror / request.matches[1].str(), std::ios::binary);
                         if (!in) {
                           response.status = 404;
                           return;
                         }
                         response.set_content(std::string(std::istreambuf_iterator<char>(in), {}),
                                              "application/octet-stream");
                       });
  ::setenv("SKARNWOLD_PATCH_MIRRORS", (server_.base_url() + "whole/").c_str(), 1);
  const auto mirror_asked_for_chunk = [&] {
    const std::vector<std::string> asked = requests();
    return std::count(asked.begin(), asked.end(), "GET /whole/" + chunk);
  };
  const fs::path data = home_ / "Library/Application Support/Skarnwold";
  const auto start_afresh = [&] {
    fs::remove_all(game());
    fs::create_directories(game());
    fs::remove_all(data / "patch-index");
  };

  const std::vector<std::pair<std::string, std::string>> damages = {
      {"a byte flipped",
       [&] {
         std::string bytes = chunk_bytes;
         bytes[bytes.size() / 2] ^= 1;
         return bytes;
       }()},
      {"longer than stated", chunk_bytes + "tail"},
      {"shorter than stated", chunk_bytes.substr(0, chunk_bytes.size() - 1)},
  };
  for (const auto& [name, damaged] : damages) {
    SCOPED_TRACE(name);
    start_afresh();
    write_text(host_ / chunk, damaged);
    const auto asked_before = mirror_asked_for_chunk();
    const Answer patched = call("apply_updates");
    ASSERT_EQ(patched.kind, Answer::Kind::value) << patched.error;
    expect_game_is_client();
    EXPECT_EQ(mirror_asked_for_chunk(), asked_before + 1);
  }

  // The mirror lacks the chunk: the patch host's damage is what the player reads.
  start_afresh();
  fs::remove(mirror / chunk);
  EXPECT_EQ(error_of("apply_updates"), "The patch server sent a damaged chunk (" +
                                           index.files.front().chunks.front().sha256 +
                                           "). The server may be damaged or tampered with.");
}

// Two files of one folder whose names differ only after the last dot ("zone.s3d", "zone.eqg") and
// which begin with the same chunks. A patch stopped while the first of them is half written (by a
// missing chunk, by Cancel, by kill -9 of the whole program) is resumed: each file gets its own
// signed bytes, and the digest cache, which the quick check trusts, vouches for no other bytes.
TEST_F(StoreHostTest, TwinsStoppedHalfWrittenAreEachWrittenWholeWhenResumed) {
  const std::string shared = random_bytes(500'000, 7);
  write_text(client_ / "maps/zone.s3d", shared + random_bytes(300'000, 8));
  write_text(client_ / "maps/zone.eqg", shared + random_bytes(200'000, 9));
  publish();
  const store::Index index = current_index();
  std::vector<const store::IndexFile*> twins;
  for (const store::IndexFile& file : index.files) {
    if (file.path.starts_with("maps/zone.")) twins.push_back(&file);
  }
  ASSERT_EQ(twins.size(), 2u);
  // The patch is held at the first twin's first chunk that the other does not share.
  const store::IndexFile& first = *twins[0];
  const store::IndexFile& second = *twins[1];
  std::size_t shared_chunks = 0;
  std::uint64_t shared_bytes = 0;
  while (shared_chunks < first.chunks.size() && shared_chunks < second.chunks.size() &&
         first.chunks[shared_chunks].sha256 == second.chunks[shared_chunks].sha256) {
    shared_bytes += first.chunks[shared_chunks].size;
    ++shared_chunks;
  }
  ASSERT_GT(shared_chunks, 1u);
  ASSERT_LT(shared_chunks, first.chunks.size());
  const std::string stop_at = host_layout::store_chunk(first.chunks[shared_chunks].sha256);

  // Waits until a temporary file in the twins' folder holds the shared chunks.
  const auto wait_until_half_written = [&] {
    for (auto waited = 0ms; waited < 60s; waited += 10ms) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(game() / "maps", error)) {
        if (entry.path().extension() == ".skarnwold-tmp" &&
            entry.file_size(error) >= shared_bytes) {
          return;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the first twin was never half written";
  };
  struct Stop {
    std::string name;
    std::function<void()> stop;
  };
  const std::vector<Stop> stops = {
      {"a missing chunk",
       [&] {
         break_object(stop_at, 404);
         EXPECT_NE(error_of("apply_updates").find(first.chunks[shared_chunks].sha256),
                   std::string::npos);
         mend_objects();
       }},
      {"Cancel",
       [&] {
         hold_object(stop_at);
         std::future<Answer> patching =
             std::async(std::launch::async, [&] { return call("apply_updates"); });
         wait_until_half_written();
         EXPECT_EQ(call("cancel_work", {{"work", "patch"}}).kind, Answer::Kind::value);
         const Answer stopped = patching.get();
         EXPECT_EQ(stopped.error, patch_cancelled_text);
         release_objects();
       }},
      {"kill -9",
       [&] {
         hold_object(stop_at);
         const pid_t child = testing::start_invoke({"apply_updates"});
         ASSERT_GT(child, 0);
         wait_until_half_written();
         ::kill(child, SIGKILL);
         EXPECT_EQ(testing::wait_for_child(child), -1);
         release_objects();
       }},
  };
  const fs::path data = home_ / "Library/Application Support/Skarnwold";
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.name);
    fs::remove_all(game());
    fs::create_directories(game());
    fs::remove_all(data / "patch-chunks");
    stop.stop();
    EXPECT_FALSE(fs::exists(game() / second.path));

    const Answer resumed = call("apply_updates");
    ASSERT_EQ(resumed.kind, Answer::Kind::value) << resumed.error;
    std::vector<std::string> wrong;
    for (const store::IndexFile& file : index.files) {
      if (!fs::exists(game() / file.path) ||
          read_text(game() / file.path) != read_text(client_ / file.path)) {
        wrong.push_back(file.path);
      }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    // The quick check lists every file whose bytes are not the signed ones.
    std::vector<std::string> listed;
    const Json check = value_of("check_for_updates");
    for (const Json& file : check["files_to_update"]) listed.push_back(file["path"]);
    EXPECT_EQ(listed, wrong);
  }
}

}  // namespace
}  // namespace skarnwold
