#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "base/sha256.h"
#include "command_fixture.h"
#include "https_server.h"
#include "mods/mod_packs.h"
#include "net/failure_text.h"
#include "resumable_body.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::run_program;
using testing::write_text;

constexpr const char* swz_path = "/patch/mods/swz_core.tar.gz";

// Bytes that gzip cannot shrink, so that an archive is about as large as its content.
std::string random_bytes(size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(7);
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

class DownloadModPackTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    server_.apply_to_this_process();
  }

  // A gzip tar archive made by GNU tar from these files.
  std::string make_archive(const std::map<std::string, std::string>& files) {
    const fs::path source = home_ / "archive-source";
    fs::remove_all(source);
    fs::create_directories(source);
    for (const auto& [name, content] : files) write_text(source / name, content);
    const fs::path archive = home_ / "archive.tar.gz";
    EXPECT_EQ(
        run_program("/bin/tar", {"czf", archive.string(), "-C", source.string(), "."}).exit_code,
        0);
    return read_text(archive);
  }

  Answer download(const std::string& key = "swz_core") {
    return call("download_mod_pack", {{"key", key}});
  }

  // Each event as "stage received/total percent".
  std::vector<std::string> stages() {
    std::vector<std::string> result;
    for (const Json& event : events()) {
      EXPECT_EQ(event["event"], "mod-pack-progress");
      const Json& payload = event["payload"];
      EXPECT_EQ(payload["key"], "swz_core");
      result.push_back(payload["stage"].get<std::string>() + " " +
                       std::to_string(payload["received"].get<std::uint64_t>()) + "/" +
                       std::to_string(payload["total"].get<std::uint64_t>()) + " " +
                       std::to_string(payload["percent"].get<int>()));
    }
    return result;
  }

  std::vector<std::string> pack_entries(const std::string& key = "swz_core") {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(pack(key))) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::HttpsServer server_;
};

TEST_F(DownloadModPackTest, ChecksTheKeyBeforeCreatingAnything) {
  struct Case {
    Json arguments;
    Answer::Kind kind;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"key", "old_models"}},
       Answer::Kind::error,
       "this pack has no download URL configured yet"},
      {{{"key", "Swz_core"}}, Answer::Kind::error, "unknown mod pack: Swz_core"},
      {{{"key", "../../x"}}, Answer::Kind::error, "unknown mod pack: ../../x"},
      {{{"key", 4}}, Answer::Kind::argument_error, ""},
      {Json::object(), Answer::Kind::argument_error, ""},
  };
  for (const Case& row : cases) {
    Answer answer = call("download_mod_pack", row.arguments);
    EXPECT_EQ(answer.kind, row.kind) << row.arguments;
    if (row.kind == Answer::Kind::error) {
      EXPECT_EQ(answer.error, row.error);
    } else {
      EXPECT_NE(answer.error.find("`key`"), std::string::npos) << answer.error;
    }
  }
  EXPECT_FALSE(fs::exists(game_folder()));
  EXPECT_TRUE(events().empty());
}

TEST_F(DownloadModPackTest, DownloadsUnpacksAndMarksThePack) {
  // Big enough for progress events during the transfer.
  const std::string noise = random_bytes(700 * 1024);
  const std::string archive =
      make_archive({{"Skin/window.tga", noise}, {"readme.txt", "new"}, {"swz.ini", "a=1"}});
  server_.serve(swz_path, archive);
  // An earlier install: its marker goes, its other files stay, same names are replaced.
  write_text(pack("swz_core") / ".installed", "ok");
  write_text(pack("swz_core") / "readme.txt", "old");
  write_text(pack("swz_core") / "player-notes.txt", "mine");

  Answer answer = download();
  ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
  const std::uint64_t size = noise.size() + 3 + 3 + 4 + 2;
  EXPECT_EQ(answer.value, Json({{"key", "swz_core"},
                                {"label", "SWZ Quality-of-Life"},
                                {"installed", true},
                                {"downloadable", true},
                                {"url", server_.base_url() + "patch/mods/swz_core.tar.gz"},
                                {"bytes", size},
                                {"download_kept", 0},
                                {"download_total", 0},
                                {"update_offered", false},
                                {"update_bytes", 0}}));
  EXPECT_EQ(pack_entries(), (std::vector<std::string>{".installed", "Skin", "player-notes.txt",
                                                      "readme.txt", "swz.ini"}));
  EXPECT_EQ(read_text(pack("swz_core") / ".installed"), "ok");
  EXPECT_EQ(read_text(pack("swz_core") / "readme.txt"), "new");
  EXPECT_EQ(read_text(pack("swz_core") / "Skin/window.tga"), noise);

  std::vector<std::string> sent = stages();
  const std::string length = std::to_string(archive.size());
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent.front(), "connecting 0/0 0");
  // Events during the transfer count up, with the whole length and its percent; their pace is the
  // download path's (by bytes and by time) and is not fixed on a loopback link.
  std::uint64_t previous = 0;
  for (size_t index = 1; index + 2 < sent.size(); ++index) {
    std::uint64_t received = 0;
    ASSERT_EQ(std::sscanf(sent[index].c_str(), "downloading %lu/", &received), 1) << sent[index];
    EXPECT_GE(received, previous) << sent[index];
    EXPECT_EQ(sent[index].substr(sent[index].find('/')),
              "/" + length + " " + std::to_string(received * 100 / archive.size()));
    previous = received;
  }
  EXPECT_EQ(std::vector(sent.end() - 3, sent.end()),
            (std::vector<std::string>{
                "downloading " + length + "/" + length + " 100", "extracting 0/0 0",
                "done " + std::to_string(size) + "/" + std::to_string(size) + " 100"}));

  Answer packs = call("get_mod_packs");
  EXPECT_EQ(packs.value[3]["installed"], true);
  EXPECT_EQ(packs.value[3]["bytes"], size);
}

// A host that is busy once: the page hears that the download waits to retry, why, and for how
// long, before the pack arrives.
TEST_F(DownloadModPackTest, TellsThePageWhileItWaitsToRetry) {
  ::setenv("SKARNWOLD_DOWNLOAD_RETRY_DELAY_MS", "50", 1);
  const std::string archive = make_archive({{"readme.txt", "new"}});
  int asked = 0;
  server_.routes().Get(swz_path, [&](const httplib::Request&, httplib::Response& response) {
    if (asked++ == 0) {
      response.status = 503;
      return;
    }
    response.set_content(archive, "application/octet-stream");
  });
  Answer answer = download();
  ::unsetenv("SKARNWOLD_DOWNLOAD_RETRY_DELAY_MS");
  ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
  std::vector<Json> waits;
  for (const Json& event : events()) {
    if (event["payload"]["stage"] == "waiting") waits.push_back(event["payload"]);
  }
  ASSERT_EQ(waits.size(), 1u) << Json(events()).dump();
  EXPECT_EQ(waits[0]["attempt"], 2);
  EXPECT_EQ(waits[0]["reason"], "Server busy");
  EXPECT_GT(waits[0]["retry_in_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(stages().back().substr(0, 5), "done ");
}

TEST_F(DownloadModPackTest, EndsTheTransferAtTheWholeBody) {
  // Neither body is an archive: the events up to the extraction are what is looked at, and the
  // body goes, so that the next call fetches it again.
  std::string body;
  server_.routes().Get(swz_path, [&body](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "application/octet-stream");
  });
  for (const size_t length : {size_t{262144}, size_t{262145}}) {
    SCOPED_TRACE(length);
    events_.clear();
    body = std::string(length, 'x');
    Answer answer = download();
    EXPECT_EQ(answer.kind, Answer::Kind::error);
    EXPECT_EQ(answer.error, "extract: Unrecognized archive format");
    const std::string text = std::to_string(length);
    const std::vector<std::string> sent = stages();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front(), "connecting 0/0 0");
    EXPECT_EQ(std::vector(sent.end() - 2, sent.end()),
              (std::vector<std::string>{"downloading " + text + "/" + text + " 100",
                                        "extracting 0/0 0"}));
    EXPECT_TRUE(pack_entries().empty());
    EXPECT_EQ(call("get_mod_packs").value[3]["installed"], false);
  }
}

TEST_F(DownloadModPackTest, EndsAnUnknownLengthAtOneHundredPercent) {
  // About 100 KiB on the wire as well as on disk.
  const std::string archive = make_archive({{"icons.txt", random_bytes(100 * 1024)}});
  server_.routes().Get(swz_path, [archive](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [archive](size_t, httplib::DataSink& sink) {
                                            sink.write(archive.data(), archive.size());
                                            sink.done();
                                            return true;
                                          });
  });
  Answer answer = download();
  ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
  ASSERT_GT(archive.size(), 100u * 1024);
  ASSERT_LT(archive.size(), 256u * 1024);
  const std::string length = std::to_string(archive.size());
  const std::string size = std::to_string(100 * 1024 + 2);
  const std::vector<std::string> sent = stages();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent.front(), "connecting 0/0 0");
  // While the length is unknown the events count bytes against 0; the last one says 100%.
  for (size_t index = 1; index + 3 < sent.size(); ++index) {
    EXPECT_TRUE(sent[index].ends_with("/0 0")) << sent[index];
  }
  EXPECT_EQ(std::vector(sent.end() - 3, sent.end()),
            (std::vector<std::string>{"downloading " + length + "/" + length + " 100",
                                      "extracting 0/0 0", "done " + size + "/" + size + " 100"}));
}

TEST_F(DownloadModPackTest, ReportsFailuresAndLeavesWhatTheyLeave) {
  enum class Serve { not_found, cut_short, archive } serve = Serve::not_found;
  const std::string archive = make_archive({{"a", "b"}});
  server_.routes().Get(swz_path, [&](const httplib::Request&, httplib::Response& response) {
    switch (serve) {
      case Serve::not_found:
        response.status = 404;
        response.set_content("no such pack", "text/plain");
        break;
      case Serve::cut_short:
        // The connection ends before the announced length.
        response.set_content_provider(1000, "application/octet-stream",
                                      [](size_t offset, size_t, httplib::DataSink& sink) {
                                        if (offset > 0) return false;
                                        sink.write(std::string(500, 'x').data(), 500);
                                        return true;
                                      });
        break;
      case Serve::archive:
        response.set_content(archive, "application/octet-stream");
        break;
    }
  });

  // No answer at all: nothing listens on that port.
  ::setenv("SKARNWOLD_PATCH_BASE_URL", "https://127.0.0.1:1/", 1);
  Answer answer = download();
  // The digest document is asked for first.
  EXPECT_TRUE(answer.error.starts_with(
      "The checksum of SWZ Quality-of-Life could not be fetched: the patch server could not be "
      "reached. Check your connection and press Retry.\n\nDetails: checksum https://"))
      << answer.error;
  EXPECT_TRUE(pack_entries().empty());
  server_.apply_to_this_process();

  // An error status: the body is not written anywhere and the old marker is gone.
  write_text(pack("swz_core") / ".installed", "ok");
  answer = download();
  EXPECT_EQ(details_part(answer.error), "server returned 404 Not Found");
  EXPECT_TRUE(pack_entries().empty());
  EXPECT_EQ(call("get_mod_packs").value[3]["installed"], false);

  serve = Serve::cut_short;
  answer = download();
  EXPECT_TRUE(details_part(answer.error).starts_with("stream: ")) << answer.error;
  EXPECT_EQ(pack_entries(), std::vector<std::string>{"__pack.tar.gz"});

  // The archive cannot be created: a folder holds its name.
  serve = Serve::archive;
  fs::remove(pack("swz_core") / "__pack.tar.gz");
  fs::create_directories(pack("swz_core") / "__pack.tar.gz" / "x");
  answer = download();
  EXPECT_EQ(answer.error, "create archive file: Is a directory");

  // The pack folder cannot be created: a file stands where "_mods" should be.
  fs::remove_all(game_folder() / "_mods");
  write_text(game_folder() / "_mods", "");
  answer = download();
  EXPECT_EQ(answer.error, "create pack dir: Not a directory");
}

// A pack that arrived damaged is removed with its resume record, whether the published digest or
// the unpacking finds the damage, so that Retry fetches it whole: kept, the next call would be told
// by the host (416) that it is complete and fail the same way forever. The host's file is good and
// unchanged throughout (same ETag); only the first transfer was damaged on its way.
TEST_F(DownloadModPackTest, APackThatArrivedDamagedIsFetchedAgainByTheNextCall) {
  const std::string good = make_archive({{"readme.txt", "swz"}, {"ui.xml", random_bytes(4096)}});
  std::string damaged = good;
  damaged[0] = 'X';  // no longer gzip's magic number
  for (const bool published : {true, false}) {
    SCOPED_TRACE(published ? "digest published" : "no digest published");
    testing::HttpsServer server;
    server.apply_to_this_process();
    auto body = std::make_shared<testing::ResumableBody>();
    body->content = damaged;
    testing::serve_resumable(server, swz_path, body);
    if (published) server.serve(std::string(swz_path) + ".sha256", sha256_hex(good) + "  x\n");
    fs::remove_all(game_folder());

    Answer failed = download();
    EXPECT_EQ(failed.kind, Answer::Kind::error);
    EXPECT_EQ(
        failed.error,
        published
            ? "SWZ Quality-of-Life arrived damaged, or changed on the server while it arrived, "
              "and has been removed. Press Retry to download it again.\n\nDetails: "
              "its SHA-256 is " +
                  sha256_hex(damaged) + ", the patch host publishes " + sha256_hex(good)
            : "extract: Unrecognized archive format");
    EXPECT_TRUE(pack_entries().empty());

    body->content = good;
    Answer retried = download();
    EXPECT_EQ(retried.kind, Answer::Kind::value) << retried.error;
    EXPECT_EQ(read_text(pack("swz_core") / "readme.txt"), "swz");
    EXPECT_EQ(body->bytes_sent, 2 * good.size());
  }

  // A whole, well-formed archive that is not the one published (a file swapped on a mirror) is
  // refused too: unpacking alone would have installed it.
  testing::HttpsServer server;
  server.apply_to_this_process();
  const std::string swapped = make_archive({{"readme.txt", "not what was published"}});
  server.serve(swz_path, swapped);
  server.serve(std::string(swz_path) + ".sha256", sha256_hex(good) + "  x\n");
  fs::remove_all(game_folder());
  Answer refused = download();
  EXPECT_EQ(refused.kind, Answer::Kind::error);
  EXPECT_TRUE(refused.error.ends_with("its SHA-256 is " + sha256_hex(swapped) +
                                      ", the patch host publishes " + sha256_hex(good)))
      << refused.error;
  EXPECT_TRUE(pack_entries().empty());
}

// Whether a failed unpacking came from a full disk is known from where it failed, not from its
// words: an archive that cannot be unpacked because of an entry whose name reads like the
// launcher's text for a full disk is still removed, so that Retry fetches it whole.
TEST_F(DownloadModPackTest, AnEntryNamedLikeAFullDiskDoesNotKeepAnArchiveThatCannotBeUnpacked) {
  const fs::path source = home_ / "named-source";
  write_text(source / "file", "a file");
  write_text(source / "folder/inside.txt", "under a file of the same name");
  const fs::path archive = home_ / "named.tar.gz";
  ASSERT_EQ(
      run_program("/bin/tar", {"czf", archive.string(), "-C", source.string(), "--transform",
                               "s,^file$,not enough free space,", "--transform",
                               "s,^folder/,not enough free space/,", "file", "folder/inside.txt"})
          .exit_code,
      0);
  server_.serve(swz_path, read_text(archive));

  Answer failed = download();
  EXPECT_EQ(failed.kind, Answer::Kind::error);
  EXPECT_TRUE(failed.error.starts_with("extract: not enough free space/inside.txt: "))
      << failed.error;
  EXPECT_TRUE(pack_entries().empty());
}

// A pack cut at 60% and resumed against a host that has put a new version in place meanwhile: the
// answer to the range is a 206 with the new version's bytes, under a new ETag or (as nginx gives
// for a replacement of the same size within the same second) the old one. Whatever the resume
// makes of that answer, the digest the host published is checked before unpacking, so the pack is
// never installed half from one version and half from the other; Retry installs the new one.
TEST_F(DownloadModPackTest, APackResumedAcrossANewVersionIsNeverInstalledMixed) {
  std::string versions[2];
  for (int version = 0; version < 2; ++version) {
    std::mt19937 random(static_cast<unsigned>(version + 11));
    std::string first(200 * 1024, '\0');
    std::string second(200 * 1024, '\0');
    for (char& byte : first) byte = static_cast<char>(random());
    for (char& byte : second) byte = static_cast<char>(random());
    versions[version] = make_archive({{"first.bin", first}, {"second.bin", second}});
  }
  const std::string new_files = read_text(home_ / "archive-source/first.bin") +
                                read_text(home_ / "archive-source/second.bin");

  for (const std::string resumed_etag : {"\"v2\"", "\"v1\""}) {
    SCOPED_TRACE("the 206 carries ETag " + resumed_etag);
    testing::HttpsServer server;
    server.apply_to_this_process();
    std::mutex mutex;
    int current = 0;
    bool cut = false;
    server.routes().Get(std::string(swz_path) + ".sha256",
                        [&](const httplib::Request&, httplib::Response& response) {
                          const std::lock_guard lock(mutex);
                          response.set_content(sha256_hex(versions[current]), "text/plain");
                        });
    server.routes().Get(
        swz_path, [&](const httplib::Request& request, httplib::Response& response) {
          const std::lock_guard lock(mutex);
          // A range is answered from whatever the host holds now, whatever If-Range says.
          const bool ranged = !request.ranges.empty();
          if (!ranged) const_cast<httplib::Request&>(request).ranges.clear();
          const std::string& body = versions[current];
          response.set_header("ETag",
                              ranged ? resumed_etag : "\"v" + std::to_string(current + 1) + "\"");
          response.set_header("Accept-Ranges", "bytes");
          const std::size_t cut_at = cut ? body.size() : body.size() * 6 / 10;
          response.set_content_provider(
              body.size(), "application/octet-stream",
              [&mutex, &cut, &current, cut_at, &body](std::size_t offset, std::size_t length,
                                                      httplib::DataSink& sink) {
                if (offset >= cut_at) {
                  // The connection breaks here; the host has the new version in place by the time
                  // the launcher asks for the rest.
                  const std::lock_guard again(mutex);
                  cut = true;
                  current = 1;
                  return false;
                }
                const std::size_t end = std::min({offset + length, cut_at, offset + 16 * 1024});
                return sink.write(body.data() + offset, end - offset);
              });
        });
    fs::remove_all(game_folder());

    Answer first = download();
    if (first.kind == Answer::Kind::value) {
      // Installed only if every byte is the new version's.
      EXPECT_EQ(
          read_text(pack("swz_core") / "first.bin") + read_text(pack("swz_core") / "second.bin"),
          new_files);
    } else {
      EXPECT_FALSE(fs::exists(pack("swz_core") / "first.bin")) << first.error;
      EXPECT_TRUE(pack_entries().empty()) << first.error;
    }
    Answer retried = download();
    ASSERT_EQ(retried.kind, Answer::Kind::value) << retried.error;
    EXPECT_EQ(
        read_text(pack("swz_core") / "first.bin") + read_text(pack("swz_core") / "second.bin"),
        new_files);
  }
}

TEST_F(DownloadModPackTest, RefusesASecondDownloadOfTheSamePackWhileOneRuns) {
  const std::string archive = make_archive({{"a.txt", "a"}});
  std::atomic<bool> release = false;
  server_.routes().Get(swz_path, [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(archive.size(), "application/octet-stream",
                                  [&](size_t offset, size_t, httplib::DataSink& sink) {
                                    // Half the archive, then wait until the second download has
                                    // been refused.
                                    if (offset == 0) {
                                      sink.write(archive.data(), archive.size() / 2);
                                      return true;
                                    }
                                    while (!release)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    sink.write(archive.data() + offset, archive.size() - offset);
                                    return true;
                                  });
  });
  Answer first;
  std::thread first_run([&] { first = download(); });
  // The first download holds the pack once its archive exists.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(pack("swz_core") / "__pack.tar.gz") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!fs::exists(pack("swz_core") / "__pack.tar.gz")) {
    release = true;
    first_run.join();
    FAIL() << "the first download never started its archive: " << first.error;
  }
  // Refused at once in another launcher process and in this one alike.
  const testing::ProgramRun second = testing::run_invoke(
      home_.path(), {"download_mod_pack", R"({"key":"swz_core"})"}, server_.environment());
  const Answer third = download();
  release = true;
  first_run.join();
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "\"a download of this pack is already running\"\n");
  EXPECT_EQ(third.error, "a download of this pack is already running");
  EXPECT_EQ(first.kind, Answer::Kind::value) << first.error;
  EXPECT_EQ(read_text(pack("swz_core") / "a.txt"), "a");
  EXPECT_EQ(pack_entries(), (std::vector<std::string>{".installed", "a.txt"}));
}

}  // namespace
}  // namespace skarnwold
