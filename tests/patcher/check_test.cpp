// check_for_updates through the dispatcher, against a local HTTPS patch host.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "net/failure_text.h"
#include "patch_server_fixture.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

// Sends check_for_updates manifests that are valid, malformed, oversized, compressed or out of
// reach, and compares the answer or the error text. The fixture serves the manifest, and a test
// that needs another address or certificate authority changes an environment variable before the
// call. Where several things could fail, the tests also settle which error is reported. Two of
// them run apply_updates as well, because it fetches the same manifest.
class CheckForUpdatesTest : public PatchServerTest {};

TEST_F(CheckForUpdatesTest, ListsOutOfDateFilesInManifestOrderWithTheirTotal) {
  const ManifestFile current = publish("current.dll", "current content");
  testing::write_text(game() / "current.dll", "current content");
  ManifestFile upper_case = publish("upper.dll", "upper content");
  // Digests are compared without regard to case: the local file matches, so it must not be listed
  // although its digest is written in capitals.
  for (char& letter : upper_case.sha256) letter = static_cast<char>(std::toupper(letter));
  testing::write_text(game() / "upper.dll", "upper content");
  const ManifestFile changed = publish("sub/changed.txt", "new text");
  // The old and new texts are both 8 bytes long, so the size says nothing and only the digest can
  // show the change.
  testing::write_text(game() / "sub/changed.txt", "old text");
  const ManifestFile missing = publish("missing.bin", std::string(1000, 'm'));
  const ManifestFile outside{"../outside.bin", sha256_hex("x"), 1};
  // This path lies inside the game folder and is still left out, because it is absolute. Like the
  // one that climbs out with "..", it is dropped without an error.
  const ManifestFile absolute{(game() / "absolute.bin").string(), sha256_hex("x"), 1};
  // The changed file is listed twice and is reported and counted twice, which makes the total 2 *
  // 8 + 1000 = 1016. The unknown member must not upset the parsing.
  serve_manifest({changed, current, missing, upper_case, outside, absolute, changed},
                 {{"delete", {"current.dll"}}, {"unknown", {{"member", true}}}});

  Json expected = {{"manifest_version", "7.1"},
                   {"files_to_update", {changed, missing, changed}},
                   {"total_bytes", 2 * changed.size + missing.size}};
  EXPECT_EQ(value_of("check_for_updates"), expected);
  // The check only reads: the file listed for deletion is still there.
  EXPECT_TRUE(fs::exists(game() / "current.dll"));
  // A missing file or one of another size is listed without being read: only the manifest and
  // nothing else was asked for.
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /patch/manifest.json"});

  // With no files listed, the answer still has an empty array and a total of 0, so the page need
  // not handle missing members.
  serve_manifest({});
  EXPECT_EQ(value_of("check_for_updates"),
            Json::parse(R"({"manifest_version": "7.1", "files_to_update": [], "total_bytes": 0})"));
}

TEST_F(CheckForUpdatesTest, ManifestErrors) {
  struct Case {
    std::string body;
    std::string error_start;
  };
  // Left open on purpose: each case below supplies the end of the object, and with it the one
  // thing that is wrong.
  const std::string head = R"({"version": "1", "patch_url_base": "x", )";
  const std::string file = R"("files": [{"path": "a", "sha256": "00", "size": )";
  // A size has to be written as a whole number that is not negative, so even 1e3 is refused
  // although it equals 1000. A member given twice is an error instead of the last one winning, and
  // a delete list of null is not the same as none.
  const Case cases[] = {
      {head + R"("files": [], "delete": null})", "manifest parse: "},
      {head + file + "-1}]}", "manifest parse: "},
      {head + file + "1.5}]}", "manifest parse: "},
      {head + file + "1e3}]}", "manifest parse: "},
      {head + file + "1, \"size\": 1}]}", "manifest parse: "},
      {head + R"("files": [], "version": "2"})", "manifest parse: "},
      {"<html>not json</html>", "manifest parse: "},
  };
  for (const Case& row : cases) {
    set_manifest(row.body);
    const std::string error = error_of("check_for_updates");
    EXPECT_TRUE(error.starts_with(row.error_start)) << row.body << " gave " << error;
  }

  // The status is judged before the body. Unlike the parse errors, these begin with a text for the
  // player and put the technical part after "Details:".
  set_manifest("{}", 404);
  EXPECT_EQ(error_of("check_for_updates"),
            "The patch server does not have the file (404 Not Found). The server may be in the "
            "middle of an update; try again in a few minutes.\n\nDetails: manifest server "
            "returned 404 Not Found");
  // A status without a standard name still gets the text for a server in trouble, with a
  // placeholder where the name would be.
  set_manifest("{}", 599);
  EXPECT_EQ(error_of("check_for_updates"),
            "The patch server is busy or having trouble (599 <unknown status code>). Wait a few "
            "minutes and press Retry.\n\nDetails: manifest server returned 599 <unknown status "
            "code>");
}

TEST_F(CheckForUpdatesTest, AManifestOverTheSizeLimitIsRefusedAsItStreams) {
  // 500 MB made on the fly by the server, announced or not: refused at the head or at 64 MiB.
  for (const bool announced : {true, false}) {
    const std::string base = announced ? "announced/" : "chunked/";
    // The body opens like a real manifest, so its size and not its syntax brings about the
    // refusal. With the length announced the head is enough; without it the limit has to be
    // noticed while reading, well before 500 MB.
    server_.serve_generated("/" + base + "patch/manifest.json", 500'000'000, announced,
                            R"({"version": "1", "files": [)");
    ::setenv("SKARNWOLD_PATCH_BASE_URL", (server_.base_url() + base).c_str(), 1);
    EXPECT_EQ(error_of("check_for_updates"), "manifest parse: the manifest is larger than 64 MiB")
        << base;
  }
}

TEST_F(CheckForUpdatesTest, TheManifestIsAskedForCompressedAndFilesAsStored) {
  // The host serves a gzip copy of the manifest when asked for one, as nginx's gzip_static does.
  std::map<std::string, std::string> accepted;
  // Runs ahead of the routes and returns Unhandled so that they still answer. Its lock is released
  // on return, which matters because the route below takes the same mutex.
  server_.routes().set_pre_routing_handler(
      [&](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(mutex_);
        accepted[request.path] = request.get_header_value("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
      });
  server_.routes().Get("/gz/patch/manifest\\.json", [this](const httplib::Request& request,
                                                           httplib::Response& response) {
    std::lock_guard lock(mutex_);
    // Refuses a request that does not accept gzip, so a plain download of the manifest cannot pass
    // unnoticed.
    if (request.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) {
      response.status = 406;
      return;
    }
    std::string compressed;
    // The true marks this as the last piece of input, so a single call writes the complete gzip
    // stream through the callback.
    httplib::detail::gzip_compressor().compress(manifest_.data(), manifest_.size(), true,
                                                [&](const char* data, std::size_t size) {
                                                  compressed.append(data, size);
                                                  return true;
                                                });
    response.set_header("Content-Encoding", "gzip");
    // This content type is not one that httplib compresses by itself, so the body is not
    // compressed a second time.
    response.set_content(compressed, "application/octet-stream");
  });
  const ManifestFile file = publish("a.dat", std::string(10'000, 'a'));
  // Fifty equal entries; all of them must come out of the unpacked manifest, and each counts as a
  // download in apply_updates.
  const std::vector<ManifestFile> files(50, file);
  serve_manifest(files);
  ::setenv("SKARNWOLD_PATCH_BASE_URL", (server_.base_url() + "gz/").c_str(), 1);
  const Json answer = value_of("check_for_updates");
  EXPECT_EQ(answer["files_to_update"], Json(files));
  EXPECT_EQ(answer["manifest_version"], "7.1");

  // The files themselves are asked for as stored: their ranges and digests are of those bytes.
  EXPECT_EQ(value_of("apply_updates"), 50);
  std::lock_guard lock(mutex_);
  EXPECT_NE(accepted["/gz/patch/manifest.json"].find("gzip"), std::string::npos);
  EXPECT_EQ(accepted["/files/a.dat"], "");
}

TEST_F(CheckForUpdatesTest, ManifestComesBeforeTheGameFolder) {
  // The game folder cannot be resolved: a file stands where the data folder's parent must be.
  fs::remove_all(home_ / "Library");
  // A file where a folder is needed makes creating the data folder fail. The manifest is good at
  // first, so that error is the one reported; below, both are broken and the manifest's error must
  // come first.
  testing::write_text(home_ / "Library", "");
  serve_manifest({});
  EXPECT_TRUE(error_of("check_for_updates").starts_with("create data dir: "));

  // Nothing listens here: the manifest's error wins.
  ::setenv("SKARNWOLD_PATCH_BASE_URL", "https://127.0.0.1:1/", 1);
  const std::string unreachable = error_of("check_for_updates");
  EXPECT_EQ(player_part(unreachable),
            "The patch server could not be reached. Check your connection and press Retry.");
  EXPECT_TRUE(details_part(unreachable).starts_with("manifest fetch: Failed to connect"))
      << unreachable;
}

TEST_F(CheckForUpdatesTest, UntrustedCertificateIsRefused) {
  serve_manifest({});
  // Another test CA: the patch host's certificate is not signed by it.
  testing::HttpsServer other;
  ::setenv("SKARNWOLD_CA_BUNDLE", other.ca_file().c_str(), 1);
  // Both commands fetch the manifest first, so they must fail in the same way.
  for (const char* command : {"check_for_updates", "apply_updates"}) {
    const std::string error = error_of(command);
    EXPECT_TRUE(player_part(error).starts_with("The patch server did not prove who it is"))
        << error;
    EXPECT_TRUE(details_part(error).starts_with("manifest fetch: ")) << error;
  }
  // The handshake fails before a request is sent, so the host has not even seen the manifest's
  // path.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace skarnwold
