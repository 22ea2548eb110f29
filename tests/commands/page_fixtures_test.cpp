// The page's browser tests answer the usual commands from page/tests/fixtures/COMMAND.json, and
// a game that ends at once from launch_eq_early_exit.json (the failure's text). This test makes
// those answers with the real commands, through skarnwold-invoke, for a ready install
// in a temporary home laid out as a Mac with Whisky, and holds the committed files to them, so
// that the page is never tested against records the launcher does not send. The temporary home
// is written as "/Users/traveler". After a deliberate change of a record, rewrite the files with
//   SKARNWOLD_RECORD_PAGE_FIXTURES=1 ctest --test-dir build/test -R PageFixtures
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/sha256.h"
#include "https_server.h"
#include "test_support.h"
#include "whisky_home.h"

namespace skarnwold {
namespace {

namespace fs = std::filesystem;
using testing::WhiskyHome;

// The settings the page tests show (page/tests/support/harness.mjs).
const std::map<std::string, std::string> page_test_settings = {
    {"SKARNWOLD_PATCH_BASE_URL", "https://patch.skarnwold.test/"},
    {"SKARNWOLD_LOGIN_SERVER", "login.skarnwold.test:5999"},
    {"SKARNWOLD_WHISKY_DOWNLOAD_URL", "https://skarnwold.test/whisky"},
    {"SKARNWOLD_WINE_DOWNLOAD_URL", "https://skarnwold.test/wine"},
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(PageFixtures, TheCommittedAnswersAreWhatTheRealCommandsSend) {
  WhiskyHome home;
  home.install_fake_wine();
  // A ready install: the prefix and the login server by the setup commands themselves, the client's
  // key files at their smallest accepted sizes.
  ASSERT_EQ(home.invoke("setup_wine_prefix", page_test_settings).exit_code, 0);
  for (const auto& [name, size] :
       {std::pair{"eqgame.exe", 1'000'000}, {"eqclient.dll", 100'000}, {"eqmain.dll", 100'000}}) {
    testing::write_text(home.game() / name, std::string(static_cast<size_t>(size), 'x'));
  }
  ASSERT_EQ(home.invoke("setup_eqhost", page_test_settings).exit_code, 0);

  const bool record = std::getenv("SKARNWOLD_RECORD_PAGE_FIXTURES") != nullptr;
  const fs::path fixtures = fs::path(SKARNWOLD_SOURCE_DIR) / "page/tests/fixtures";
  const auto hold = [&](const std::string& name, const testing::InvokeOutcome& outcome) {
    const std::string answer =
        replace_all(outcome.answer.dump(2) + "\n", home.home().string(), "/Users/traveler");
    const fs::path file = fixtures / (name + ".json");
    if (record) {
      testing::write_text(file, answer);
      return;
    }
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(testing::read_text(file), answer)
        << name << " answers differently from " << file
        << "; if the change is meant, record again (see the top of this test)";
  };
  for (const char* command :
       {"get_setup_state", "get_preflight", "get_mod_packs", "get_mod_state"}) {
    testing::InvokeOutcome outcome = home.invoke(command, page_test_settings);
    ASSERT_EQ(outcome.exit_code, 0) << command << ": " << outcome.out << outcome.err;
    hold(command, outcome);
  }

  // Verify lists the release from the patch host: a local one whose manifest names the three
  // client files as they are on disk.
  testing::HttpsServer host;
  Json files = Json::array();
  for (const char* name : {"eqgame.exe", "eqclient.dll", "eqmain.dll"}) {
    const std::string content = testing::read_text(home.game() / name);
    files.push_back({{"path", name}, {"sha256", sha256_hex(content)}, {"size", content.size()}});
  }
  host.serve(
      "/patch/manifest.json",
      Json{{"version", "2026.03.1"}, {"patch_url_base", host.base_url()}, {"files", files}}.dump(),
      "application/json");
  std::map<std::string, std::string> verify_settings = page_test_settings;
  verify_settings.erase("SKARNWOLD_PATCH_BASE_URL");
  testing::InvokeOutcome verified =
      home.invoke("verify_install", host.environment(verify_settings));
  ASSERT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  hold("verify_install", verified);

  // The stand-in wine64 ends at once, as a game that cannot start does: launch_eq's failure text.
  testing::InvokeOutcome closed = home.invoke("launch_eq", page_test_settings);
  ASSERT_EQ(closed.exit_code, 1) << closed.out << closed.err;
  hold("launch_eq_early_exit", closed);
}

}  // namespace
}  // namespace skarnwold
