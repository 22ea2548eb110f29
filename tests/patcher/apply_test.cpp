// apply_updates through the dispatcher, against a local HTTPS patch host, over real files.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "net/failure_text.h"
#include "patch_server_fixture.h"
#include "resumable_body.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

// Publishes files on the host, sets a manifest, runs apply_updates and then compares what came of
// it: the answer or error text, the progress events, the game folder's contents and, in several
// tests, the requests the host received. The local files must be in place before the call, since
// the command weighs them against the manifest to decide what to download. Expected folder
// listings are exact, so a leftover temporary file or an unneeded folder fails a test as surely as
// a wrong file does. The later tests register their own routes to cut, delay or refuse a transfer
// and so reach the retries and the parallel downloads.
class ApplyUpdatesTest : public PatchServerTest {
 protected:
  // The patch-progress events as (stage, file, files done, bytes done), checking the totals.
  std::vector<std::tuple<std::string, std::string, int, int>> progress(int files_total,
                                                                       int bytes_total) {
    // The events are kept in the order they were collected, so comparing the result with a list of
    // rows checks the order as well as the values.
    std::vector<std::tuple<std::string, std::string, int, int>> seen;
    for (const Event& event : events()) {
      // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile in
      // a function that returns a vector.
      EXPECT_EQ(event.name, "patch-progress");
      EXPECT_EQ(event.payload["files_total"], files_total);
      EXPECT_EQ(event.payload["bytes_total"], bytes_total);
      // The JSON members are converted to the tuple's strings and ints here, so a stage or file
      // that is not a string throws instead of merely comparing unequal.
      seen.emplace_back(event.payload["stage"], event.payload["current_file"],
                        event.payload["files_done"], event.payload["bytes_done"]);
    }
    return seen;
  }
};

TEST_F(ApplyUpdatesTest, DownloadsEachFileWithEventsBeforeAndAfter) {
  // The sizes 100 and 300 differ so that the byte counts tell the files apart: 100 after the
  // first, 400 after both. Equal sizes would hide files reported in the wrong order.
  const ManifestFile a = publish("a.dll", std::string(100, 'a'));
  // A space in the path and a folder that does not exist yet.
  const ManifestFile b = publish("new folder/b file.txt", std::string(300, 'b'));
  // Up to date, so it counts nowhere: the manifest lists three files, but the answer is 2 and the
  // total 400 bytes, not 407. It stands between the other two to show that a skipped file does not
  // disturb their order.
  const ManifestFile current = publish("current.txt", "current");
  testing::write_text(game() / "current.txt", "current");
  serve_manifest({a, current, b});

  EXPECT_EQ(value_of("apply_updates"), 2);
  using Row = std::tuple<std::string, std::string, int, int>;
  // Each file gives one row before its download, with the counts reached so far, and one after it.
  // Bytes are added only when a whole file is done, and the closing row names no file.
  EXPECT_EQ(progress(2, 400), (std::vector<Row>{{"downloading", "a.dll", 0, 0},
                                                {"downloading", "a.dll", 1, 100},
                                                {"downloading", "new folder/b file.txt", 1, 100},
                                                {"downloading", "new folder/b file.txt", 2, 400},
                                                {"done", "", 2, 400}}));
  EXPECT_EQ(testing::read_text(game() / "a.dll"), std::string(100, 'a'));
  EXPECT_EQ(testing::read_text(game() / "new folder/b file.txt"), std::string(300, 'b'));
  // The listing includes folders and would include a leftover temporary file, so an exact match
  // also shows that none was left behind.
  EXPECT_EQ(game_entries(), (std::vector<std::string>{"a.dll", "current.txt", "new folder",
                                                      "new folder/b file.txt"}));
  // The space is sent as %20, while the slash between folder and file stays a slash. The file that
  // was up to date is not asked for.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /patch/manifest.json", "GET /files/a.dll",
                                                  "GET /files/new%20folder/b%20file.txt"}));
}

// With no download to make, the delete list is still worked through, and the page gets just the
// closing event so that it learns the run is over.
TEST_F(ApplyUpdatesTest, NothingOutOfDateSendsOneDoneEventButStillDeletes) {
  const ManifestFile current = publish("current.txt", "current");
  testing::write_text(game() / "current.txt", "current");
  testing::write_text(game() / "old.dll", "old");
  testing::write_text(game() / "sub/old.txt", "old");
  // The folder is not empty, so a delete that removed folders with their contents would show up as
  // a missing "a folder/inside".
  fs::create_directories(game() / "a folder/inside");
  // The delete list reaches for this file in three ways: by a relative path that climbs out of the
  // game folder, by its absolute path, and through a link inside the folder. Its content must
  // survive all three.
  testing::write_text(home_ / "outside.txt", "keep");
  fs::create_symlink(home_ / "outside.txt", game() / "link.txt");
  serve_manifest({current}, {{"delete",
                              {"old.dll", "sub/old.txt", "a folder", "never there",
                               "../outside.txt", (home_ / "outside.txt").string(), "link.txt"}}});

  // The answer counts downloads, not deletions: two files and a link are removed here and it is
  // still 0. The name that never existed is no error either.
  EXPECT_EQ(value_of("apply_updates"), 0);
  using Row = std::tuple<std::string, std::string, int, int>;
  EXPECT_EQ(progress(0, 0), (std::vector<Row>{{"done", "", 0, 0}}));
  // Files and links go; folders and anything outside the game folder stay.
  EXPECT_EQ(game_entries(),
            (std::vector<std::string>{"a folder", "a folder/inside", "current.txt", "sub"}));
  EXPECT_EQ(testing::read_text(home_ / "outside.txt"), "keep");
}

TEST_F(ApplyUpdatesTest, DeletedAndListedFileIsDownloadedAgain) {
  const ManifestFile file = publish("both.txt", "fresh");
  // The local copy already matches the manifest. If files were compared before the deletions ran,
  // nothing would seem out of date, and the run would end with the file gone and an answer of 0.
  testing::write_text(game() / "both.txt", "fresh");
  serve_manifest({file}, {{"delete", {"both.txt"}}});
  EXPECT_EQ(value_of("apply_updates"), 1);
  EXPECT_EQ(testing::read_text(game() / "both.txt"), "fresh");
  EXPECT_EQ(requests().back(), "GET /files/both.txt");
}

TEST_F(ApplyUpdatesTest, TheFileComesOverTheManifestsConnection) {
  const ManifestFile file = publish("one.txt", "one");
  serve_manifest({file});
  EXPECT_EQ(value_of("apply_updates"), 1);
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"GET /patch/manifest.json", "GET /files/one.txt"}));
  // One port for each request, in the order of the requests. Requests on the same connection come
  // from the same client port, so equal numbers mean the connection was reused.
  const std::vector<int> ports = request_ports();
  // ASSERT, because the next check reads both elements and must not run on a shorter list.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]) << "a second connection was opened for the file";
}

TEST_F(ApplyUpdatesTest, TrailingSlashesOfTheBaseAreDropped) {
  const ManifestFile file = publish("dir/file.txt", "content");
  for (const char* ending : {"files", "files/", "files//"}) {
    // Without this the file of the round before would still be there and up to date, and the
    // second round would answer 0 with no request to look at.
    fs::remove_all(game() / "dir");
    Json manifest = {
        {"version", "1"}, {"patch_url_base", server_.base_url() + ending}, {"files", {file}}};
    set_manifest(manifest.dump());
    EXPECT_EQ(value_of("apply_updates"), 1) << ending;
    // However many slashes end the base, exactly one stands between it and the file's path:
    // "files//" and "dir/file.txt" give /files/dir/file.txt.
    EXPECT_EQ(requests().back(), "GET /files/dir/file.txt") << ending;
  }
}

// The manifest's size bounds the body: a host that answers a small file with a huge body is
// stopped at once, before the disk fills, and the file fails as a digest mismatch.
TEST_F(ApplyUpdatesTest, ABodyLongerThanTheManifestSizeFailsAsADigestMismatch) {
  ManifestFile file = publish("file.txt", "twelve bytes");
  // Only the size is made wrong: the body has 12 bytes and its digest is left as published, so the
  // refusal can come from the length alone.
  file.size = 5;
  serve_manifest({file});
  const std::string error = error_of("apply_updates");
  // The host announces its length, so the text can give both numbers, and no computed digest
  // appears in it as it does for a body of the right length.
  EXPECT_EQ(details_part(error),
            "file.txt: sha256 mismatch (the server announced 12 bytes where 5 were expected)");
  EXPECT_NE(player_part(error).find("arrived damaged"), std::string_view::npos) << error;
  EXPECT_FALSE(fs::exists(game() / "file.txt"));
}

TEST_F(ApplyUpdatesTest, APlainHttpBaseIsRefused) {
  // The error must be the refusal and not a failed connection to port 1, which shows that the
  // scheme is checked before a download is tried.
  Json manifest = {{"version", "1"},
                   {"patch_url_base", "http://127.0.0.1:1/files"},
                   {"files", {ManifestFile{"a.txt", sha256_hex("aaa"), 3}}}};
  set_manifest(manifest.dump());
  EXPECT_EQ(error_of("apply_updates"),
            "refused the manifest's plain-http patch_url_base: http://127.0.0.1:1/files (patch "
            "files are fetched over https only)");
  EXPECT_FALSE(fs::exists(game() / "a.txt"));
}

TEST_F(ApplyUpdatesTest, SymbolicLinkTargetIsReplacedByARegularFile) {
  const ManifestFile file = publish("spells.txt", "new spells");
  testing::write_text(home_ / "pack/spells.txt", "pack spells");
  // The target is a link to a file outside the game folder. Renaming a finished temporary file
  // over it replaces the link itself, whereas writing through the link would change the file in
  // the pack.
  fs::create_symlink(home_ / "pack/spells.txt", game() / "spells.txt");
  serve_manifest({file});
  EXPECT_EQ(value_of("apply_updates"), 1);
  EXPECT_FALSE(fs::is_symlink(game() / "spells.txt"));
  EXPECT_EQ(testing::read_text(game() / "spells.txt"), "new spells");
  EXPECT_EQ(testing::read_text(home_ / "pack/spells.txt"), "pack spells");
}

TEST_F(ApplyUpdatesTest, NotFoundOnTheSecondFileKeepsTheFirst) {
  const ManifestFile a = publish("a.txt", "aaa");
  // Listed in the manifest but not published, so the host answers 404 for it.
  const ManifestFile b{"b.txt", sha256_hex("bbb"), 3};
  serve_manifest({a, b});
  EXPECT_EQ(details_part(error_of("apply_updates")), "download b.txt returned 404 Not Found");
  EXPECT_EQ(testing::read_text(game() / "a.txt"), "aaa");
  using Row = std::tuple<std::string, std::string, int, int>;
  // The failed file has its row from before the download but none from after it, and no closing
  // "done" row follows. The counts stay at one file and 3 of 6 bytes.
  EXPECT_EQ(progress(2, 6), (std::vector<Row>{{"downloading", "a.txt", 0, 0},
                                              {"downloading", "a.txt", 1, 3},
                                              {"downloading", "b.txt", 1, 3}}));
  EXPECT_EQ(game_entries(), std::vector<std::string>{"a.txt"});
}

TEST_F(ApplyUpdatesTest, DigestMismatchLeavesTheTargetUntouched) {
  testing::write_text(game() / "old/file.dll", "old content");
  ManifestFile changed = publish("old/file.dll", "served content");
  // A digest of other text, while the size still fits the served body. The download therefore runs
  // to its end and fails only when the digests are compared.
  const std::string expected = sha256_hex("what the manifest promised");
  changed.sha256 = expected;
  // The first case has an old file that must survive; this one needs two folders that do not
  // exist, which a failed download must not leave behind.
  ManifestFile new_folder = publish("new/deeper/file.dll", "served content");
  new_folder.sha256 = expected;
  // Both rounds share one game folder, and each manifest lists a single file. The second round
  // relies on the first having left old/file.dll as it was, since both expect the same listing.
  for (const ManifestFile& file : {changed, new_folder}) {
    serve_manifest({file});
    const std::string error = error_of("apply_updates");
    EXPECT_EQ(player_part(error),
              "The game files could not be updated: the download arrived damaged (its checksum "
              "did not match). Press Retry; if it keeps happening, tell the server's team.");
    EXPECT_EQ(details_part(error), file.path + ": sha256 mismatch (expected " + expected +
                                       ", got " + sha256_hex("served content") + ")");
    // No temporary file, and no folder made for the file.
    EXPECT_EQ(game_entries(), (std::vector<std::string>{"old", "old/file.dll"}));
    EXPECT_EQ(testing::read_text(game() / "old/file.dll"), "old content");
  }
}

TEST_F(ApplyUpdatesTest, BodyCutShortLeavesNothing) {
  server_.routes().Get(
      "/cut/new/cut\\.bin", [](const httplib::Request&, httplib::Response& response) {
        // The provider announces 1000 bytes. It is first called at offset 0 and writes 500, then
        // called at offset 500, where it gives up. A request that started at a later offset would
        // get no bytes at all.
        response.set_content_provider(1000, "application/octet-stream",
                                      [](size_t offset, size_t, httplib::DataSink& sink) {
                                        if (offset > 0)
                                          return false;  // closes the connection 500 bytes short
                                        sink.write(std::string(500, 'c').data(), 500);
                                        return true;
                                      });
      });
  set_manifest(
      Json{{"version", "1"},
           {"patch_url_base", server_.base_url() + "cut"},
           {"files", {ManifestFile{"new/cut.bin", sha256_hex(std::string(1000, 'c')), 1000}}}}
          .dump());
  const std::string error = error_of("apply_updates");
  EXPECT_TRUE(player_part(error).starts_with(
      "The game files could not be updated: the connection to the patch server was lost."))
      << error;
  // Only the start is compared, because the rest is the network library's own wording for the lost
  // connection.
  EXPECT_TRUE(details_part(error).starts_with("read new/cut.bin: ")) << error;
  // Neither the half-received file nor the folder "new" it would have gone into remains.
  EXPECT_TRUE(game_entries().empty());
}

TEST_F(ApplyUpdatesTest, DiskErrorsNameTheFullPaths) {
  const ManifestFile through_file = publish("blocker/file.txt", "x");
  // Three failures follow one another in the same game folder, one for each disk step: making the
  // folder, writing the temporary file, renaming it. Each manifest lists one file, so what an
  // earlier case left behind does not matter to the next.
  testing::write_text(game() / "blocker", "a file where a folder must be");
  serve_manifest({through_file});
  const std::string mkdir_error = error_of("apply_updates");
  EXPECT_TRUE(mkdir_error.starts_with("mkdir " + (game() / "blocker").string() + ": "))
      << mkdir_error;

  const ManifestFile busy_temporary = publish("busy.txt", "x");
  // A folder stands at the temporary name, so it cannot be opened for writing. The entry inside
  // keeps a plain remove from clearing it out of the way.
  fs::create_directories(game() / "busy.txt.skarnwold-tmp/inside");
  serve_manifest({busy_temporary});
  EXPECT_EQ(error_of("apply_updates"),
            "write tmp " + (game() / "busy.txt.skarnwold-tmp").string() + ": Is a directory");

  const ManifestFile folder_target = publish("taken.txt", "x");
  // Here the download and the temporary file succeed, and only the last step fails, since a file
  // cannot be renamed over a folder.
  fs::create_directories(game() / "taken.txt/inside");
  serve_manifest({folder_target});
  EXPECT_EQ(error_of("apply_updates"), "rename " + (game() / "taken.txt.skarnwold-tmp").string() +
                                           " -> " + (game() / "taken.txt").string() +
                                           ": Is a directory");
  // A failed rename leaves the complete temporary file, for the next attempt to overwrite.
  EXPECT_EQ(testing::read_text(game() / "taken.txt.skarnwold-tmp"), "x");
}

TEST_F(ApplyUpdatesTest, UntrustedDownloadHostIsRefused) {
  // This host has a certificate authority of its own, which the patcher is not told to trust. The
  // manifest still comes from the usual host, so the run gets past it and fails at the file: the
  // details start with "download a.txt" and not "manifest fetch".
  testing::HttpsServer other;
  other.serve("/files/a.txt", "aaa");
  Json manifest = {{"version", "1"},
                   {"patch_url_base", other.base_url() + "files"},
                   {"files", {ManifestFile{"a.txt", sha256_hex("aaa"), 3}}}};
  set_manifest(manifest.dump());
  const std::string error = error_of("apply_updates");
  EXPECT_TRUE(details_part(error).starts_with("download a.txt: ")) << error;
  EXPECT_FALSE(fs::exists(game() / "a.txt"));
}

TEST_F(ApplyUpdatesTest, ACutFileIsResumedWithinTheCall) {
  auto body = std::make_shared<testing::ResumableBody>();
  body->content = std::string(2 * 1024 * 1024, 'r');
  // Multiplied before dividing to keep the integer arithmetic exact enough: 2097152 * 7 / 10 cuts
  // at 1468006 bytes. The resumed request then needs 629146 more, and the two add up to the
  // content's size, while starting over would send 3565158 bytes in all.
  body->cut_at = body->content.size() * 7 / 10;
  testing::serve_resumable(server_, "/resumable/big.bin", body);
  set_manifest(
      Json{{"version", "1"},
           {"patch_url_base", server_.base_url() + "resumable"},
           {"files", {ManifestFile{"big.bin", sha256_hex(body->content), body->content.size()}}}}
          .dump());
  EXPECT_EQ(call("apply_updates").value, 1);
  EXPECT_EQ(testing::read_text(game() / "big.bin"), body->content);
  // The retry asked for the rest only, and nothing is left beside the file.
  EXPECT_EQ(body->bytes_sent, body->content.size());
  EXPECT_EQ(game_entries(), std::vector<std::string>{"big.bin"});
}

TEST_F(ApplyUpdatesTest, TellsThePageWhileAFileWaitsToRetry) {
  const std::string content = "busy at first";
  int asked = 0;
  server_.routes().Get("/busy/b.txt", [&](const httplib::Request&, httplib::Response& response) {
    // The count is raised after the comparison, so the first request sees 0 and gets the 503, and
    // the second sees 1 and gets the content.
    if (asked++ == 0) {
      response.status = 503;
      return;
    }
    response.set_content(content, "application/octet-stream");
  });
  set_manifest(Json{{"version", "1"},
                    {"patch_url_base", server_.base_url() + "busy"},
                    {"files", {ManifestFile{"b.txt", sha256_hex(content), content.size()}}}}
                   .dump());
  EXPECT_EQ(call("apply_updates").value, 1);
  std::vector<Json> waits;
  for (const Event& event : events()) {
    // Picked out by hand because progress() keeps only four members of an event and would drop the
    // attempt, the reason and the wait.
    if (event.payload["stage"] == "waiting") waits.push_back(event.payload);
  }
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0]["current_file"], "b.txt");
  EXPECT_EQ(waits[0]["files_total"], 1);
  // Names the attempt being waited for, not the one that failed: the first was turned away, so the
  // page is told of the second.
  EXPECT_EQ(waits[0]["attempt"], 2);
  EXPECT_EQ(waits[0]["reason"], "Server busy");
  // Only the sign is checked, as the test does not fix how long the wait is.
  EXPECT_GT(waits[0]["retry_in_ms"].get<std::int64_t>(), 0);
}

TEST_F(ApplyUpdatesTest, SeveralTransfersAreInFlightOnABoundedNumberOfConnections) {
  // Each answer waits (half a second at most) until four requests are in flight at once.
  struct Counts {
    // Guards both counts, which the server's handlers change from several threads at once.
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    int most = 0;
  };
  // Shared with the handler, which stays registered on the server after this test's own variables
  // are gone.
  auto counts = std::make_shared<Counts>();
  std::vector<ManifestFile> files;
  for (int index = 0; index < 24; ++index) {
    // The sizes run from 1000 to 1023, all different, so a body saved under another file's name
    // fails its digest check below.
    files.push_back(publish("held/file" + std::to_string(index) + ".dat",
                            std::string(static_cast<std::size_t>(1000 + index), 'h')));
  }
  server_.routes().Get(
      "/held/(.*)", [this, counts](const httplib::Request& request, httplib::Response& response) {
        std::unique_lock lock(counts->mutex);
        counts->most = std::max(counts->most, ++counts->in_flight);
        counts->changed.notify_all();
        // The wait releases the mutex, which lets further requests in to be counted. It tests the
        // highest count and not the current one: once four have met, later requests pass without
        // waiting. If files came one at a time, each would wait its half second, the highest count
        // would stay 1, and the test would fail after about 12 seconds instead of hanging.
        counts->changed.wait_for(lock, std::chrono::milliseconds(500),
                                 [&] { return counts->most >= 4; });
        --counts->in_flight;
        // Let go before the fixture's mutex is taken, so that the two are never held together and
        // building one answer does not hold up the counting of others.
        lock.unlock();
        std::lock_guard files_lock(mutex_);
        response.set_content(files_.at("held/" + std::string(request.matches[1])),
                             "application/octet-stream");
      });
  // The base is the host's root because the paths already start with "held/", which leads them to
  // the route above.
  Json manifest = {{"version", "1"}, {"patch_url_base", server_.base_url()}, {"files", files}};
  set_manifest(manifest.dump());

  EXPECT_EQ(value_of("apply_updates"), 24);
  EXPECT_GE(counts->most, 4);
  // An HTTP/1.1 host gets at most eight connections, each carrying one transfer at a time.
  EXPECT_LE(counts->most, 8);
  // The page hears of the files one after another, in manifest order.
  using Row = std::tuple<std::string, std::string, int, int>;
  std::vector<Row> expected;
  int bytes = 0;
  int done = 0;
  // Adds up the rows a strictly sequential run would give: file0 goes from (0, 0) to (1, 1000),
  // file1 from (1, 1000) to (2, 2001), and the last total is 24276. Transfers that finish out of
  // order must not show in the events.
  for (const ManifestFile& file : files) {
    expected.emplace_back("downloading", file.path, done, bytes);
    bytes += static_cast<int>(file.size);
    expected.emplace_back("downloading", file.path, ++done, bytes);
  }
  expected.emplace_back("done", "", 24, bytes);
  EXPECT_EQ(progress(24, bytes), expected);
  for (const ManifestFile& file : files) {
    EXPECT_EQ(sha256_hex(testing::read_text(game() / file.path)), file.sha256) << file.path;
  }
}

TEST_F(ApplyUpdatesTest, TheFirstFailureInManifestOrderWinsOverAnEarlierArrival) {
  // A slow first file, a quick one, a missing one that fails while the first is still arriving,
  // and one after it: all are asked for at once. Whether the slow file is good decides the error.
  for (const bool slow_is_good : {true, false}) {
    SCOPED_TRACE(slow_is_good ? "the slow file is good" : "the slow file is corrupt");
    // Both rounds compare exact listings and events, so the files and events of the first must be
    // gone before the second starts.
    fs::remove_all(game());
    fs::create_directories(game());
    {
      // Events can be added from another thread, so the list is cleared under its lock.
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    // Routes stay registered between rounds and the first match answers, so on a shared path the
    // second round would get the first round's slow file.
    const std::string prefix = slow_is_good ? "/good/" : "/corrupt/";
    auto slow = std::make_shared<testing::ResumableBody>();
    slow->content = std::string(256 * 1024, 's');
    // 256 KiB at this rate takes about a second, long enough for the three small files to be
    // answered in the meantime.
    slow->bytes_per_second = 256 * 1024;
    // Once turned away, so that a retry's wait runs beside the other transfers too.
    slow->unavailable_first = 1;
    slow->retry_after_seconds = 0;
    testing::serve_resumable(server_, prefix + "slow\\.bin", slow);
    server_.serve(prefix + "new/quick.txt", "quick");
    server_.serve(prefix + "new/after.txt", "after");
    // Written by the 404 handler on a server thread and read by the test, hence atomic. It records
    // how much of the slow file had been sent when the failure occurred.
    auto slow_sent_at_failure = std::make_shared<std::atomic<std::size_t>>(0);
    server_.routes().Get(
        prefix + "missing\\.txt",
        [slow, slow_sent_at_failure](const httplib::Request&, httplib::Response& response) {
          *slow_sent_at_failure = slow->bytes_sent.load();
          response.status = 404;
        });
    // In the second round the digest is of other text, so the slow file arrives whole and is found
    // bad only at its end, after the 404.
    const std::string promised =
        sha256_hex(slow_is_good ? slow->content : std::string("something else"));
    const std::vector<ManifestFile> files = {{"slow.bin", promised, slow->content.size()},
                                             {"new/quick.txt", sha256_hex("quick"), 5},
                                             {"missing.txt", sha256_hex("missing"), 7},
                                             {"new/after.txt", sha256_hex("after"), 5}};
    set_manifest(Json{
        {"version", "1"},
        {"patch_url_base", server_.base_url() + prefix.substr(1)},
        {"files",
         files}}.dump());

    const std::string error = error_of("apply_updates");
    // Confirms the timing the test depends on: the 404 was answered while part of the slow file
    // was still to be sent.
    EXPECT_LT(slow_sent_at_failure->load(), slow->content.size());
    using Row = std::tuple<std::string, std::string, int, int>;
    // The small files add 5 + 7 + 5 = 17 bytes to the slow file's 262144, so the total is 262161.
    const int total = static_cast<int>(slow->content.size()) + 17;
    if (slow_is_good) {
      EXPECT_EQ(details_part(error), "download missing.txt returned 404 Not Found");
      const int after_two = static_cast<int>(slow->content.size()) + 5;
      // The failure is held back until the files listed before it are done, and it comes after
      // their rows. new/after.txt gets no row, even if it arrived.
      EXPECT_EQ(progress(4, total),
                (std::vector<Row>{{"downloading", "slow.bin", 0, 0},
                                  {"downloading", "slow.bin", 1, after_two - 5},
                                  {"downloading", "new/quick.txt", 1, after_two - 5},
                                  {"downloading", "new/quick.txt", 2, after_two},
                                  {"downloading", "missing.txt", 2, after_two}}));
      // new/after.txt is absent: a file listed after the failing one is not put in place.
      EXPECT_EQ(game_entries(), (std::vector<std::string>{"new", "new/quick.txt", "slow.bin"}));
      // One request was turned away and one was served.
      EXPECT_EQ(slow->ranges_asked.size(), 2u);
    } else {
      // The 404 happened earlier in time but stands later in the manifest, so the slow file's
      // error is the one reported.
      EXPECT_EQ(details_part(error), "slow.bin: sha256 mismatch (expected " + promised + ", got " +
                                         sha256_hex(slow->content) + ")");
      EXPECT_EQ(progress(4, total), (std::vector<Row>{{"downloading", "slow.bin", 0, 0}}));
      // Neither the files that arrived after it nor the folder made for them are left.
      EXPECT_TRUE(game_entries().empty());
    }
  }
}

TEST_F(ApplyUpdatesTest, FilesSharingATemporaryNameArriveOneAfterTheOther) {
  // "same.txt" is listed twice: both of its downloads are written to "same.txt.skarnwold-tmp".
  const ManifestFile library = publish("same.dll", std::string(300'000, 'd'));
  const ManifestFile text = publish("same.txt", std::string(200'000, 't'));
  serve_manifest({library, text, text});
  // Each listing counts, so the answer is 3 for two distinct files. Two downloads writing one
  // temporary file at once could mix their bytes, or one could rename the file away from under the
  // other.
  EXPECT_EQ(value_of("apply_updates"), 3);
  EXPECT_EQ(testing::read_text(game() / "same.dll"), std::string(300'000, 'd'));
  EXPECT_EQ(testing::read_text(game() / "same.txt"), std::string(200'000, 't'));
  EXPECT_EQ(game_entries(), (std::vector<std::string>{"same.dll", "same.txt"}));
}

}  // namespace
}  // namespace skarnwold
