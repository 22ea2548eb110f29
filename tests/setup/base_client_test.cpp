#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/sha256.h"

#include "base/disk_space.h"
#include "https_server.h"
#include "net/failure_text.h"
#include "resumable_body.h"
#include "whisky_home.h"
#include "zip_fixtures.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::WhiskyHome;

constexpr const char* archive_path = "/patch/client/skarnwold-client-v1.1.zip";

Json client_event(const char* stage, std::uint64_t received, std::uint64_t total, int percent,
                  const std::string& detail) {
  return {{"event", "setup-progress"},
          {"payload",
           {{"stage", stage},
            {"step", "client"},
            {"received", received},
            {"total", total},
            {"percent", percent},
            {"detail", detail}}}};
}

const Json connecting = client_event("downloading", 0, 0, 0, "Connecting…");
const Json installed = client_event("done", 1, 1, 100, "EverQuest client installed");

std::string sizes(std::uint64_t downloaded, std::uint64_t expected) {
  return readable_size(downloaded) + " / " + readable_size(std::max(downloaded, expected));
}

class DownloadBaseClientTest : public ::testing::Test {
 protected:
  // The client archive as zip makes it, with two entries renamed to climb out of the data folder.
  std::string client_archive() {
    const fs::path source = work_ / "source";
    testing::write_text(source / "everquest_rof2/eqgame.exe", "MZ the game");
    testing::write_text(source / "everquest_rof2/Resources/a.txt", "resource");
    testing::write_text(source / "up", "climbed out");
    testing::write_text(source / "root", "absolute");
    const fs::path archive = work_ / "client.zip";
    testing::zip_with_info_zip(source, archive,
                               {"everquest_rof2/", "everquest_rof2/eqgame.exe",
                                "everquest_rof2/Resources/a.txt", "up", "root"});
    testing::rename_entries(archive, {{"up", "../x.txt"}, {"root", "/etc/skarnwold-x"}});
    return testing::read_text(archive);
  }

  // A stored (uncompressed) archive of `size` bytes of noise, so that the body is that large.
  std::string large_archive(std::size_t size) {
    std::string noise(size, '\0');
    std::mt19937 random(7);
    for (char& byte : noise) byte = static_cast<char>(random());
    testing::write_text(work_ / "large/everquest_rof2/eqgame.exe", noise);
    testing::run_program(
        "/bin/sh", {"-c", "cd \"$0\" && exec zip -q -0 \"$1\" \"$2\"", (work_ / "large").string(),
                    (work_ / "large.zip").string(), "everquest_rof2/eqgame.exe"});
    return testing::read_text(work_ / "large.zip");
  }

  testing::InvokeOutcome download() { return mac_.invoke("download_base_client", environment()); }

  std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) {
    return server_.environment(std::move(extra));
  }

  fs::path temporary_archive() const { return mac_.data() / "client-download.zip"; }

  testing::TempDir work_;
  WhiskyHome mac_;
  testing::HttpsServer server_;
};

TEST_F(DownloadBaseClientTest, DownloadsUnpacksAndDeletesTheArchive) {
  const std::string archive = client_archive();
  server_.serve(archive_path, archive);
  ASSERT_FALSE(fs::exists("/etc/skarnwold-x"));

  testing::InvokeOutcome outcome = download();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.answer, nullptr);
  const std::uint64_t size = archive.size();
  ASSERT_GE(outcome.events.size(), 3u) << Json(outcome.events).dump();
  EXPECT_EQ(outcome.events.front(), connecting);
  EXPECT_EQ(
      Json(std::vector(outcome.events.end() - 2, outcome.events.end())).dump(),
      Json({client_event("downloading", size, size, 100, "Download complete"), installed}).dump());
  EXPECT_EQ(testing::read_text(mac_.game() / "eqgame.exe"), "MZ the game");
  EXPECT_EQ(testing::read_text(mac_.game() / "Resources/a.txt"), "resource");
  EXPECT_FALSE(fs::exists(mac_.data().parent_path() / "x.txt"));
  EXPECT_FALSE(fs::exists(mac_.data() / "x.txt"));
  EXPECT_FALSE(fs::exists("/etc/skarnwold-x"));
  EXPECT_FALSE(fs::exists(mac_.data() / "etc"));
  EXPECT_FALSE(fs::exists(temporary_archive()));
  EXPECT_FALSE(fs::exists(mac_.data() / "client-download.json"));
  const Json state = mac_.invoke("get_setup_state").answer;
  EXPECT_EQ(state["client_installed"], true);
  EXPECT_EQ(state["client_download_kept"], 0);
  EXPECT_EQ(state["client_download_was_running"], false);
}

TEST_F(DownloadBaseClientTest, ReportsTheDownloadAsItArrives) {
  const std::string archive = large_archive(9 * 1024 * 1024);
  server_.serve(archive_path, archive);
  testing::InvokeOutcome outcome = download();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::uint64_t size = archive.size();
  // How often is the download path's to say (by bytes and by time); here, that the events count
  // up with the whole length and end complete.
  ASSERT_GE(outcome.events.size(), 4u) << Json(outcome.events).dump() << outcome.err;
  EXPECT_EQ(outcome.events.front(), connecting);
  std::uint64_t last = 0;
  for (std::size_t index = 1; index + 2 < outcome.events.size(); ++index) {
    const Json& payload = outcome.events[index]["payload"];
    const std::uint64_t received = payload["received"];
    EXPECT_GT(received, last);
    EXPECT_EQ(payload,
              client_event("downloading", received, size, static_cast<int>(received * 100 / size),
                           sizes(received, size))["payload"]);
    last = received;
  }
  EXPECT_EQ(outcome.events[outcome.events.size() - 2],
            client_event("downloading", size, size, 100, "Download complete"));
  EXPECT_EQ(outcome.events.back(), installed);
}

TEST_F(DownloadBaseClientTest, WithoutALengthEveryTotalIsZero) {
  const std::string archive = large_archive(5 * 1024 * 1024);
  server_.routes().Get(
      archive_path, [&archive](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/zip", [&archive](std::size_t offset, httplib::DataSink& sink) {
              const std::size_t piece = std::min<std::size_t>(64 * 1024, archive.size() - offset);
              sink.write(archive.data() + offset, piece);
              if (offset + piece == archive.size()) sink.done();
              return true;
            });
      });
  testing::InvokeOutcome outcome = download();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  ASSERT_GE(outcome.events.size(), 4u) << Json(outcome.events).dump();
  for (std::size_t index = 1; index + 2 < outcome.events.size(); ++index) {
    const std::uint64_t received = outcome.events[index]["payload"]["received"];
    EXPECT_EQ(outcome.events[index],
              client_event("downloading", received, 0, 0, sizes(received, 0)));
  }
  EXPECT_EQ(outcome.events[outcome.events.size() - 2],
            client_event("downloading", 0, 0, 0, "Download complete"));
  EXPECT_EQ(outcome.events.back(), installed);
  EXPECT_TRUE(fs::exists(mac_.game() / "eqgame.exe"));
}

TEST_F(DownloadBaseClientTest, DownloadFailures) {
  // Nothing served: 404, and no archive written.
  testing::InvokeOutcome missing = download();
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.answer,
            "The game client could not be downloaded: the patch server does not have the file "
            "(404 Not Found). The server may be in the middle of an update; try again in a few "
            "minutes.\n\nDetails: client download server returned 404 Not Found");
  EXPECT_EQ(Json(missing.events).dump(), Json({connecting}).dump());
  EXPECT_FALSE(fs::exists(temporary_archive()));

  // No server at all.
  testing::InvokeOutcome refused = mac_.invoke(
      "download_base_client", environment({{"SKARNWOLD_PATCH_BASE_URL", "https://127.0.0.1:1/"}}));
  EXPECT_EQ(refused.exit_code, 1);
  // The digest document is asked for first.
  EXPECT_TRUE(refused.answer.get<std::string>().starts_with(
      "The checksum of the client download could not be fetched: the patch server could not be "
      "reached. Check your connection and press Retry.\n\nDetails: checksum https://127.0.0.1:1/"))
      << refused.answer;

  // The body breaks off before its announced end.
  server_.routes().Get(archive_path, [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1024 * 1024, "application/zip",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;
                                    const std::string piece(64 * 1024, 'x');
                                    sink.write(piece.data(), piece.size());
                                    return true;
                                  });
  });
  testing::InvokeOutcome broken = download();
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(details_part(broken.answer.get<std::string>()).starts_with("stream: "))
      << broken.answer;
  EXPECT_TRUE(fs::exists(temporary_archive()));

  // The next start offers to resume what is kept, and does not take the stop for a quit.
  const Json state = mac_.invoke("get_setup_state").answer;
  EXPECT_EQ(state["client_download_kept"], fs::file_size(temporary_archive())) << state;
  EXPECT_GT(state["client_download_kept"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(state["client_download_was_running"], false) << state;

  // A launcher that quit or was killed while the download ran left its record saying so.
  testing::write_text(mac_.data() / "client-download.json",
                      R"({"kept": 65536, "total": 1048576, "running": true})");
  const Json after_quit = mac_.invoke("get_setup_state").answer;
  EXPECT_EQ(after_quit["client_download_was_running"], true) << after_quit;
  EXPECT_EQ(after_quit["client_download_kept"], 65536) << after_quit;
}

TEST_F(DownloadBaseClientTest, LocalFailures) {
  server_.serve(archive_path, std::string(1024 * 1024, 'j'));
  // A folder where the archive goes: it cannot be deleted as a file nor created.
  fs::create_directories(temporary_archive());
  testing::InvokeOutcome blocked = download();
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.answer, "create zip: Is a directory");
  fs::remove(temporary_archive());

  // A file size limit makes the writes fail (the signal it would raise is ignored).
  std::map<std::string, std::string> settings = mac_.environment(environment());
  settings["HOME"] = mac_.home().string();
  const testing::ProgramRun limited = testing::run_program(
      "/bin/sh",
      {"-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" download_base_client", SKARNWOLD_INVOKE_PATH},
      settings);
  EXPECT_EQ(limited.exit_code, 1) << limited.err;
  EXPECT_EQ(limited.out, "\"write: File too large\"\n");

  // The body is no zip: it goes, so that the next call fetches it again.
  testing::InvokeOutcome not_a_zip = download();
  EXPECT_EQ(not_a_zip.exit_code, 1);
  EXPECT_EQ(not_a_zip.answer, "read archive: Not a zip archive");
  EXPECT_FALSE(fs::exists(temporary_archive()));
}

// An archive that arrived damaged is removed with its resume record, whether the published digest
// or the unpacking finds the damage, so that Retry fetches it whole: kept, the next call would be
// told by the host (416) that it is complete and fail the same way forever. The host's file is
// good and unchanged throughout (same ETag); only the first transfer was damaged on its way.
TEST_F(DownloadBaseClientTest, AnArchiveThatArrivedDamagedIsFetchedAgainByTheNextCall) {
  const std::string good = client_archive();
  std::string damaged = good;
  const std::size_t program = damaged.find("MZ the game");
  ASSERT_NE(program, std::string::npos);
  damaged[program + 3] = 'X';
  for (const bool published : {true, false}) {
    SCOPED_TRACE(published ? "digest published" : "no digest published");
    testing::HttpsServer server;
    auto body = std::make_shared<testing::ResumableBody>();
    body->content = damaged;
    testing::serve_resumable(server, archive_path, body);
    if (published) server.serve(std::string(archive_path) + ".sha256", sha256_hex(good) + "  x\n");
    fs::remove_all(mac_.data());

    testing::InvokeOutcome failed = mac_.invoke("download_base_client", server.environment());
    EXPECT_EQ(failed.exit_code, 1);
    if (published) {
      EXPECT_EQ(failed.answer,
                "The client download arrived damaged, or changed on the server while it arrived, "
                "and has been removed. Press Retry to download it again.\n\nDetails: its SHA-256 "
                "is " +
                    sha256_hex(damaged) + ", the patch host publishes " + sha256_hex(good));
      EXPECT_FALSE(fs::exists(mac_.game() / "eqgame.exe"));
    } else {
      EXPECT_EQ(failed.answer, "extract " + (mac_.game() / "eqgame.exe").string() + ": CRC error")
          << failed.answer;
    }
    EXPECT_FALSE(fs::exists(temporary_archive()));
    EXPECT_FALSE(fs::exists(mac_.data() / ".client-download.zip.resume"));

    body->content = good;
    testing::InvokeOutcome retried = mac_.invoke("download_base_client", server.environment());
    EXPECT_EQ(retried.exit_code, 0) << retried.answer;
    EXPECT_EQ(testing::read_text(mac_.game() / "eqgame.exe"), "MZ the game");
    EXPECT_EQ(body->bytes_sent, 2 * good.size());
    EXPECT_FALSE(fs::exists(temporary_archive()));
  }
}

// Whether a failed unpacking came from a full disk is known from where it failed, not from its
// words: a damaged entry whose name reads like the system's text for a full disk is still a
// damaged archive, removed so that Retry fetches it whole.
TEST_F(DownloadBaseClientTest, AnEntryNamedLikeAFullDiskDoesNotKeepADamagedArchive) {
  const fs::path source = work_ / "named";
  testing::write_text(source / "everquest_rof2/No space left on device", "the entry's bytes");
  testing::write_text(source / "everquest_rof2/eqgame.exe", "MZ the game");
  const fs::path archive = work_ / "named.zip";
  testing::zip_with_info_zip(
      source, archive, {"everquest_rof2/No space left on device", "everquest_rof2/eqgame.exe"});
  testing::patch_bytes(archive, "the entry's bytes", "the entry's bytez");
  server_.serve(archive_path, testing::read_text(archive));

  testing::InvokeOutcome failed = download();
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.answer,
            "extract " + (mac_.game() / "No space left on device").string() + ": CRC error");
  EXPECT_FALSE(fs::exists(temporary_archive()));
  EXPECT_FALSE(fs::exists(mac_.data() / ".client-download.zip.resume"));
}

// A disk that fills while the archive arrives fails the download as a full disk, in the player's
// words; what arrived stays with its record, and once there is room the next call resumes it.
TEST_F(DownloadBaseClientTest, ADiskThatFillsDuringTheDownloadKeepsWhatArrived) {
  auto body = std::make_shared<testing::ResumableBody>();
  body->content = large_archive(3'000'000);
  body->bytes_per_second = 1'000'000;
  testing::serve_resumable(server_, archive_path, body);

  fs::create_directories(mac_.data());
  if (::mount("tmpfs", mac_.data().c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{mac_.data()};

  // The free space is checked before the body arrives; the disk fills up once it is arriving.
  const fs::path filler = mac_.data() / "filler";
  std::thread fill([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (body->bytes_sent < 500'000 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int descriptor = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const std::string block(4096, 'x');
    while (descriptor >= 0 && ::write(descriptor, block.data(), block.size()) > 0) {
    }
    ::close(descriptor);
  });
  testing::InvokeOutcome full = download();
  fill.join();
  EXPECT_EQ(full.exit_code, 1);
  const std::string text = full.answer.get<std::string>();
  EXPECT_EQ(player_part(text),
            "The game client could not be downloaded: there is not enough free space on the "
            "disk. Free some space and press Retry.");
  EXPECT_EQ(details_part(text), "write: No space left on device");
  ASSERT_TRUE(fs::exists(temporary_archive()));
  const std::uintmax_t kept = fs::file_size(temporary_archive());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, body->content.size());

  fs::remove(filler);
  testing::InvokeOutcome retried = download();
  EXPECT_EQ(retried.exit_code, 0) << retried.answer;
  EXPECT_EQ(body->ranges_asked.back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(fs::file_size(mac_.game() / "eqgame.exe"), 3'000'000u);
  EXPECT_FALSE(fs::exists(temporary_archive()));
}

// A client archive checked against the digest the host publishes unpacks as before; a digest
// document that cannot be read stops the call before the archive is fetched.
TEST_F(DownloadBaseClientTest, ChecksTheArchiveAgainstThePublishedDigest) {
  const std::string archive = client_archive();
  server_.serve(archive_path, archive);
  std::string document;
  int document_status = 200;
  server_.routes().Get(std::string(archive_path) + ".sha256",
                       [&](const httplib::Request&, httplib::Response& response) {
                         response.status = document_status;
                         response.set_content(document, "text/plain");
                       });

  for (const std::string& matching :
       {sha256_hex(archive) + "  skarnwold-client-v1.1.zip\n", sha256_hex(archive)}) {
    document = matching;
    fs::remove_all(mac_.data());
    testing::InvokeOutcome outcome = download();
    EXPECT_EQ(outcome.exit_code, 0) << outcome.answer;
    EXPECT_EQ(testing::read_text(mac_.game() / "eqgame.exe"), "MZ the game");
  }

  struct Case {
    int status;
    std::string document;
    std::string details;
  };
  const std::string url = server_.base_url() + std::string(archive_path).substr(1) + ".sha256";
  const std::string unreadable =
      "The checksum of the client download could not be fetched: the patch server sent a "
      "checksum document the launcher cannot read. Press Retry; if it keeps happening, tell the "
      "server's team.\n\nDetails: checksum ";
  const Case cases[] = {
      {200, "not a digest", unreadable + url + ": the document names no SHA-256"},
      {200, sha256_hex(archive) + "0", unreadable + url + ": the document names no SHA-256"},
      {200, std::string(8192, 'a'),
       unreadable + url + ": the digest document is larger than 4 KiB"},
      {500, "",
       "The checksum of the client download could not be fetched: the patch server is busy or "
       "having trouble (500 Internal Server Error). Wait a few minutes and press Retry.\n\n"
       "Details: checksum " +
           url + ": 500 Internal Server Error"},
  };
  for (const Case& row : cases) {
    document_status = row.status;
    document = row.document;
    fs::remove_all(mac_.data());
    testing::InvokeOutcome outcome = download();
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.answer, row.details);
    EXPECT_FALSE(fs::exists(temporary_archive()));
    EXPECT_FALSE(fs::exists(mac_.game()));
  }
}

// On a full disk the archive is no fault of its own: it stays with its validator, and once there
// is room the next call finds it whole (the host answers the range past its end with 416) and
// unpacks it without fetching it again.
TEST_F(DownloadBaseClientTest, AnArchiveLeftByAFullDiskIsUnpackedWithoutFetchingItAgain) {
  // 48 MB of zeros that zip shrinks to almost nothing: the archive fits the small disk, its
  // content does not.
  testing::write_text(work_ / "zeros/everquest_rof2/eqgame.exe", std::string(48'000'000, '\0'));
  testing::zip_with_info_zip(work_ / "zeros", work_ / "zeros.zip", {"everquest_rof2/eqgame.exe"});
  auto body = std::make_shared<testing::ResumableBody>();
  body->content = testing::read_text(work_ / "zeros.zip");
  testing::serve_resumable(server_, archive_path, body);
  server_.serve(std::string(archive_path) + ".sha256", sha256_hex(body->content));

  fs::create_directories(mac_.data());
  if (::mount("tmpfs", mac_.data().c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{mac_.data()};

  testing::InvokeOutcome full = download();
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_TRUE(full.answer.get<std::string>().starts_with("extract: not enough free space in " +
                                                         mac_.data().string()))
      << full.answer;
  EXPECT_EQ(testing::read_text(temporary_archive()), body->content);
  EXPECT_EQ(body->bytes_sent, body->content.size());

  ASSERT_EQ(::mount("tmpfs", mac_.data().c_str(), "tmpfs", MS_REMOUNT, "size=128m"), 0)
      << std::strerror(errno);
  testing::InvokeOutcome retried = download();
  EXPECT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_EQ(body->bytes_sent, body->content.size());
  EXPECT_EQ(fs::file_size(mac_.game() / "eqgame.exe"), 48'000'000u);
  EXPECT_FALSE(fs::exists(temporary_archive()));
  EXPECT_FALSE(fs::exists(mac_.data() / ".client-download.zip.resume"));
}

}  // namespace
}  // namespace skarnwold
