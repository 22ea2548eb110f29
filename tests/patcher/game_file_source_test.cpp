// Where the game files come from: a launcher built with the patch key takes them from the signed
// store alone, whatever the host answers, and asks every address in turn for an object that one
// address could not give or gave damaged; a launcher without the key uses the manifest and the
// client archive.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/minisign.h"
#include "net/failure_text.h"
#include "signed_host_fixture.h"
#include "store/release.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::read_text;

constexpr std::string_view commands[] = {"check_for_updates", "apply_updates",
                                         "download_base_client"};

struct ReleaseFault {
  std::string name;
  SignedHostTest::Fault fault;
};

const std::vector<ReleaseFault> release_faults = {
    {"404", {.status = 404}},
    {"410", {.status = 410}},
    {"500", {.status = 500}},
    {"a cut connection", {.cut = true}},
};

class GameFileSourceTest : public SignedHostTest {
 protected:
  // The unsigned game program is nowhere: neither in the game folder nor in the client a first
  // install puts in the data folder.
  void expect_nothing_unsigned_installed() {
    for (const fs::path& program : {game() / "eqgame.exe", data() / "everquest_rof2/eqgame.exe"}) {
      if (fs::exists(program)) {
        EXPECT_NE(read_text(program), unsigned_program) << program;
      }
    }
  }

  void expect_game_is_client() {
    for (const auto& entry : fs::recursive_directory_iterator(client_)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = fs::relative(entry.path(), client_);
      EXPECT_EQ(read_text(game() / relative), read_text(entry.path())) << relative;
    }
  }

  static bool is_unsigned(const std::string& request) {
    return request.ends_with(host_layout::manifest) ||
           request.find(host_layout::client_archive) != std::string::npos ||
           request.ends_with(".sha256") || request.find("/files/") != std::string::npos;
  }
};

// A host, mirror or cache that withholds the release document must not get its own manifest or
// client archive installed, neither for a fresh player nor for one who accepted signed releases.
TEST_F(GameFileSourceTest, AKeyedLauncherNeverFallsBackToUnsignedFiles) {
  publish();
  use_addresses({"host", "mirror"});
  const std::string release(host_layout::store_release);
  for (const bool accepted : {false, true}) {
    for (const ReleaseFault& row : release_faults) {
      for (const std::string_view command : commands) {
        SCOPED_TRACE((accepted ? "after an accepted release, " : "fresh player, ") + row.name +
                     ", " + std::string(command));
        forget_player();
        mend();
        if (accepted) {
          ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
        }
        take_requests();
        break_at("host", release, row.fault);
        break_at("mirror", release, row.fault);

        const Answer answer = call(command);
        EXPECT_EQ(answer.kind, Answer::Kind::error) << answer.value.dump();
        for (const std::string& request : take_requests()) {
          EXPECT_FALSE(is_unsigned(request)) << request;
        }
        expect_nothing_unsigned_installed();
        if (row.fault.status == 404 || row.fault.status == 410) {
          EXPECT_EQ(player_part(answer.error),
                    "The patch server has no signed release of the game files. The server may be "
                    "misconfigured: press Retry, and tell the server's team if it lasts.");
          const std::string status = row.fault.status == 404 ? "404 Not Found" : "410 Gone";
          for (const std::string address : {"host", "mirror"}) {
            const std::string answered =
                server_.base_url() + address + "/" + release + " returned " + status;
            EXPECT_NE(details_part(answer.error).find(answered), std::string::npos) << answer.error;
          }
        }
      }
    }
  }
}

// Without the key the signed store is never asked for, and the manifest and archive serve.
TEST_F(GameFileSourceTest, ALauncherWithoutTheKeyUsesTheManifestAndTheArchive) {
  publish();
  use_key(false);
  for (const ReleaseFault& row : release_faults) {
    SCOPED_TRACE(row.name);
    forget_player();
    break_at("host", std::string(host_layout::store_release), row.fault);
    const Json check = value_of("check_for_updates");
    ASSERT_EQ(check["files_to_update"].size(), 1u);
    EXPECT_EQ(check["manifest_version"], "6.6");
    ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
    EXPECT_EQ(read_text(game() / "eqgame.exe"), unsigned_program);
    const Answer installed = call("download_base_client");
    ASSERT_EQ(installed.kind, Answer::Kind::value) << installed.error;
    EXPECT_EQ(read_text(data() / "everquest_rof2/eqgame.exe"), unsigned_program);
    for (const std::string& request : take_requests()) {
      EXPECT_FALSE(request.find("/patch/store/") != std::string::npos) << request;
    }
  }
}

// One bad edge in front of the patch host must not stop a player whom a mirror can serve.
TEST_F(GameFileSourceTest, AnObjectThatFailsItsCheckAtOneAddressIsAskedOfTheNext) {
  publish();
  const std::string release_name(host_layout::store_release);
  const std::string release = stored(release_name);
  const store::Release body = store::read_release_document_unchecked(release).value();
  const std::string index_name = host_layout::store_index(body.index_sha256);
  const std::string index = stored(index_name);
  const auto flipped = [](std::string bytes, std::size_t at) {
    bytes[at] ^= 1;
    return bytes;
  };
  // The signed body's version digit, as the document writes it: "{\"expires\":…,\"version\":1}".
  std::string changed_body = release;
  changed_body.replace(changed_body.find("\\\"version\\\":1"), 13, "\\\"version\\\":9");
  const minisign::KeyPair other = minisign::generate_key_pair();
  struct Row {
    std::string name;
    std::string object;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"a release signed by another key", release_name,
       store::write_release_document(body, other.secret_key)},
      {"a release whose signed body was changed", release_name, changed_body},
      {"a release document that is not one", release_name, "<html>edge error</html>"},
      {"a release longer than any release", release_name,
       std::string(store::release_document_size_limit + 1, ' ')},
      {"an index that is not the signed one", index_name, flipped(index, index.size() / 2)},
      {"an index longer than the release says", index_name, index + "trailing bytes"},
  };
  use_addresses({"host", "mirror"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    forget_player();
    mend();
    take_requests();
    break_at("host", row.object, {.bytes = row.bytes});
    const Answer answer = call("apply_updates");
    ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
    expect_game_is_client();
    const std::vector<std::string> asked = take_requests();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "/mirror/" + row.object), asked.end());
  }

  // When every address fails, the host's failure leads the text.
  forget_player();
  mend();
  break_at("host", index_name, {.bytes = flipped(index, 10)});
  break_at("mirror", index_name, {.status = 503});
  const std::string failed = error_of("apply_updates");
  EXPECT_TRUE(failed.starts_with("The patch server's index does not match its signed release."))
      << failed;
  EXPECT_NE(failed.find("mirror/" + index_name), std::string::npos) << failed;
}

// A cache in front of the host still serves the release before the last one, which names the same
// index (nothing changed but the version): the launch check that knows that index goes on to the
// mirror's current release.
TEST_F(GameFileSourceTest, AnOlderReleaseNamingTheCheckedIndexSendsTheCheckToTheMirror) {
  publish();
  const std::string first = stored(host_layout::store_release_copy(1));
  publish();
  use_addresses({"host", "mirror"});
  ASSERT_EQ(call("apply_updates").kind, Answer::Kind::value);
  ASSERT_EQ(value_of("check_for_updates")["files_to_update"].size(), 0u);
  break_at("host", std::string(host_layout::store_release), {.bytes = first});
  const Answer checked = call("check_for_updates");
  ASSERT_EQ(checked.kind, Answer::Kind::value) << checked.error;
  EXPECT_EQ(checked.value["manifest_version"], "2");
  EXPECT_EQ(checked.value["files_to_update"].size(), 0u);
}

}  // namespace
}  // namespace skarnwold
