#include <gtest/gtest.h>

#include <random>

#include "base/failure_text.h"
#include "https_server.h"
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

std::string gigabytes(std::uint64_t downloaded, std::uint64_t expected) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f GB / %.2f GB", static_cast<double>(downloaded) / 1e9,
                static_cast<double>(std::max(downloaded, expected)) / 1e9);
  return text;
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
  EXPECT_EQ(mac_.invoke("get_setup_state").answer["client_installed"], true);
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
                           gigabytes(received, size))["payload"]);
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
              client_event("downloading", received, 0, 0, gigabytes(received, 0)));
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
  const std::string refused_text = refused.answer.get<std::string>();
  EXPECT_EQ(player_part(refused_text),
            "The game client could not be downloaded: the patch server could not be reached. "
            "Check your connection and press Retry.");
  EXPECT_TRUE(details_part(refused_text).starts_with("download: ")) << refused.answer;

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

  // The body is no zip: the archive stays for the next call, which deletes it first.
  testing::InvokeOutcome not_a_zip = download();
  EXPECT_EQ(not_a_zip.exit_code, 1);
  EXPECT_EQ(not_a_zip.answer, "read archive: Not a zip archive");
  EXPECT_EQ(fs::file_size(temporary_archive()), 1024u * 1024);
}

TEST_F(DownloadBaseClientTest, AFailedUnpackingLeavesTheArchiveUntilTheNextCall) {
  const std::string archive = client_archive();
  server_.serve(archive_path, archive);
  // A file where the game folder must be.
  testing::write_text(mac_.game(), "in the way");
  testing::InvokeOutcome failed = download();
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.answer, "mkdir " + mac_.game().string() + ": Not a directory");
  EXPECT_EQ(testing::read_text(temporary_archive()), archive);

  fs::remove(mac_.game());
  testing::InvokeOutcome retried = download();
  EXPECT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_FALSE(fs::exists(temporary_archive()));
}

// The archive of a failed unpacking is kept with its validator: the next call finds it whole
// (the host answers the range past its end with 416) and unpacks it without fetching it again.
TEST_F(DownloadBaseClientTest, AnArchiveKeptWholeIsUnpackedWithoutFetchingItAgain) {
  auto body = std::make_shared<testing::ResumableBody>();
  body->content = client_archive();
  testing::serve_resumable(server_, archive_path, body);
  testing::write_text(mac_.game(), "in the way");
  EXPECT_EQ(download().exit_code, 1);
  EXPECT_EQ(body->bytes_sent, body->content.size());

  fs::remove(mac_.game());
  testing::InvokeOutcome retried = download();
  EXPECT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_EQ(body->bytes_sent, body->content.size());
  EXPECT_TRUE(fs::exists(mac_.game() / "eqgame.exe"));
  EXPECT_FALSE(fs::exists(temporary_archive()));
  EXPECT_FALSE(fs::exists(mac_.data() / ".client-download.zip.resume"));
}

}  // namespace
}  // namespace skarnwold
