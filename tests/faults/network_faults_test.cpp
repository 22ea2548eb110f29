#include <gtest/gtest.h>

#include <optional>

#include "fault_server_fixture.h"
#include "net/failure_text.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::write_text;

// What one command answered when the host misbehaved: the error's prefix (or, for the status
// probe, whether it said online), and which entries of the home folder changed.
struct Expected {
  std::string command;
  std::string prefix;
  std::vector<std::string> changes;
};

struct FaultCase {
  std::string fault;
  HttpsServer::Certificate certificate;
  std::vector<Expected> expected;
};

void PrintTo(const FaultCase& row, std::ostream* out) {
  *out << row.fault;
}

const std::string pack = "game/_mods/swz_core/";
const std::string client = "Library/Application Support/Skarnwold/";

// The body broke off, ran out of time or fell short: each command fails while reading the body.
std::vector<Expected> failing_in_body() {
  return {
      {"check_for_updates", "manifest parse: ", {}},
      {"apply_updates", "read data/a.bin: ", {}},
      {"download_mod_pack", "stream: ", {"-" + pack + ".installed", "+" + pack + "__pack.tar.gz"}},
      {"download_base_client",
       "stream: ",
       {"+" + client + "client-download.json", "+" + client + "client-download.zip"}}};
}

// The body fell short of a Content-Length larger than the file: a patch file, whose size the
// manifest gives, is refused at the head before any of it is read.
std::vector<Expected> announcing_too_much() {
  std::vector<Expected> expected = failing_in_body();
  expected[1].prefix = "data/a.bin: sha256 mismatch (the server announced ";
  return expected;
}

// No usable answer arrived at all.
std::vector<Expected> failing_before_answer(const std::string& apply_prefix) {
  return {{"check_for_updates", "manifest fetch: ", {}},
          {"apply_updates", apply_prefix, {}},
          {"download_mod_pack", "checksum https://", {"-" + pack + ".installed"}},
          {"download_base_client", "checksum https://", {}},
          {"get_server_status", "offline", {}}};
}

class NetworkFaultTest : public FaultServerTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // The disk as the player had it: an outdated client file, an installed pack, an unpacked
  // client; and what the host publishes to replace them.
  void lay_out_disk() {
    fs::remove_all(game());
    write_text(game() / "eqgame.exe", "MZ the game");
    write_text(game() / "data/a.bin", "old content");
    write_text(game() / "_mods/swz_core/.installed", "ok");
    write_text(game() / "_mods/swz_core/readme.txt", "earlier install");
    fs::remove(data() / "client-download.zip");
    write_text(data() / "everquest_rof2/eqgame.exe", "MZ old client");
    // The game folder's lock, made by the first command that wrote the game folder.
    write_text(data() / ".game-folder.lock", "");
  }

  void publish_everything(const std::string& files_fault) {
    publish_manifest(files_fault, {{"data/a.bin", noise(300 * 1024)}});
    publish("patch/mods/swz_core.tar.gz", tar_gz({{"readme.txt", noise(300 * 1024)}}));
    publish("patch/client/skarnwold-client-v1.1.zip", noise(300 * 1024));
    publish("status.json", R"({"players": 12})");
  }
};

TEST_P(NetworkFaultTest, EndsWithTheErrorPrefixAndKeepsWhatSurvives) {
  const FaultCase& row = GetParam();
  std::optional<HttpsServer> other;
  const bool bad_certificate = row.certificate != HttpsServer::Certificate::valid;
  if (bad_certificate) other.emplace(row.certificate);
  publish_everything(bad_certificate ? "ok" : row.fault);
  const bool stalls = row.fault.starts_with("stall");

  for (const Expected& expected : row.expected) {
    SCOPED_TRACE(expected.command);
    lay_out_disk();
    // The patch files come from the misbehaving host; the manifest that lists them does not.
    const bool healthy_manifest = expected.command == "apply_updates" && !bad_certificate;
    // Only the stalled requests need a short limit; the healthy manifest keeps its built-in one.
    if (stalls) shorten_time_limits();
    if (stalls && healthy_manifest) ::unsetenv("SKARNWOLD_MANIFEST_TIME_LIMIT_MS");
    if (bad_certificate) {
      use(*other, "ok");
    } else {
      use(server_, healthy_manifest ? "ok" : row.fault);
    }
    const auto before = snapshot(home_.path());
    const Answer answer =
        call(expected.command, expected.command == "download_mod_pack" ? Json({{"key", "swz_core"}})
                                                                       : Json::object());
    if (expected.command == "get_server_status") {
      ASSERT_EQ(answer.kind, Answer::Kind::value);
      EXPECT_EQ(answer.value["online"], false) << answer.value;
      EXPECT_EQ(answer.value["players"], 0);
    } else {
      ASSERT_EQ(answer.kind, Answer::Kind::error) << answer.value;
      // The player reads what happened and what to do, and the technical text follows as the
      // details; a redirect loop is nothing a player can act on, and stays technical.
      const bool worded = row.fault != "loop";
      const std::string_view technical =
          worded ? details_part(answer.error) : std::string_view(answer.error);
      EXPECT_EQ(player_part(answer.error) != answer.error, worded) << answer.error;
      EXPECT_TRUE(technical.starts_with(expected.prefix)) << answer.error;
      EXPECT_GT(technical.size(), expected.prefix.size()) << "the HTTP client's text follows";
      // A stall lasts until the server stops: only the time limit can have ended the request.
      if (stalls) {
        EXPECT_NE(technical.find("timed out"), std::string::npos) << answer.error;
      }
    }
    EXPECT_EQ(changed_entries(before, snapshot(home_.path())), expected.changes);
    // The earlier install's files outlive its marker: the pack still counts as installed.
    use(server_, "ok");
    const Answer packs = call("get_mod_packs");
    ASSERT_EQ(packs.kind, Answer::Kind::value) << packs.error;
    EXPECT_EQ(packs.value[3]["installed"], true);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NetworkFaultTest,
    ::testing::Values(FaultCase{"cut", HttpsServer::Certificate::valid, failing_in_body()},
                      FaultCase{"short", HttpsServer::Certificate::valid, announcing_too_much()},
                      FaultCase{"stall-body", HttpsServer::Certificate::valid, failing_in_body()},
                      FaultCase{"stall", HttpsServer::Certificate::valid,
                                failing_before_answer("download data/a.bin: ")},
                      FaultCase{
                          "loop",
                          HttpsServer::Certificate::valid,
                          {{"check_for_updates", "manifest fetch: ", {}},
                           {"apply_updates", "download data/a.bin: ", {}},
                           {"download_mod_pack", "checksum https://", {"-" + pack + ".installed"}},
                           {"download_base_client", "checksum https://", {}}}},
                      FaultCase{"headers",
                                HttpsServer::Certificate::valid,
                                {{"check_for_updates", "manifest fetch: ", {}},
                                 {"apply_updates", "download data/a.bin: ", {}},
                                 {"download_mod_pack", "download: ", {"-" + pack + ".installed"}},
                                 {"download_base_client", "download: ", {}}}},
                      FaultCase{"other-host", HttpsServer::Certificate::other_host,
                                failing_before_answer("manifest fetch: ")},
                      FaultCase{"expired", HttpsServer::Certificate::expired,
                                failing_before_answer("manifest fetch: ")}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) {
      std::string name;
      for (const char c : param_info.param.fault) name += c == '-' ? '_' : c;
      return name;
    });

// The messages name the fault, so that the player's toast says what went wrong.
TEST_F(FaultServerTest, NamesTheRedirectLoopAndTheCertificateFault) {
  publish_manifest("ok", {});
  use(server_, "loop");
  EXPECT_NE(call("check_for_updates").error.find("redirect"), std::string::npos);
  HttpsServer other_host(HttpsServer::Certificate::other_host);
  use(other_host, "ok");
  EXPECT_NE(call("check_for_updates").error.find("host name"), std::string::npos);
  HttpsServer expired(HttpsServer::Certificate::expired);
  use(expired, "ok");
  EXPECT_NE(call("check_for_updates").error.find("expired"), std::string::npos);
}

}  // namespace
}  // namespace skarnwold
