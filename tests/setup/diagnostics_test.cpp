// get_diagnostics through the real command-line tool, in a home folder of its own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "outside/version.h"
#include "whisky_home.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using testing::WhiskyHome;

// The order matters: launch_eq has to run while there is no wine64 so that it fails, and the
// program is written only afterwards so that the report can find it.
TEST(Diagnostics, ReportsTheLauncherItsFoldersWineAndTheLastFailure) {
  WhiskyHome mac;
  // A failure goes to the launcher's log before Wine is there: launching needs it.
  testing::InvokeOutcome launch = mac.invoke("launch_eq");
  ASSERT_NE(launch.exit_code, 0);
  // Answers only --version; with another first argument the test in brackets fails and so does the
  // script.
  testing::write_text(mac.wine(),
                      "#!/bin/sh\n[ \"$1\" = --version ] && echo 'wine-9.0 (Staging)'\n");
  ::chmod(mac.wine().c_str(), 0755);

  testing::InvokeOutcome outcome = mac.invoke("get_diagnostics");
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const Json& report = outcome.answer;
  EXPECT_EQ(report["version"], settings::version);
  EXPECT_FALSE(report["platform"].get<std::string>().empty());
  EXPECT_EQ(report["data_folder"], mac.data().string());
  EXPECT_EQ(report.value("logs_folder", ""), mac.data().string());
  EXPECT_EQ(report["game_folder"], mac.game().string());
  EXPECT_EQ(report["prefix_folder"], (mac.data() / "prefix").string());
  EXPECT_TRUE(report["data_folder_free"].is_number_unsigned());
  EXPECT_EQ(report["wine_path"], mac.wine().string());
  EXPECT_EQ(report["wine_found"], true);
  EXPECT_EQ(report["wine_version"], "wine-9.0 (Staging)");
  // Exactly one line is expected, so the start line of launch_eq and the entries of
  // get_diagnostics itself must not be counted as failures.
  ASSERT_EQ(report["last_errors"].size(), 1u) << report.dump();
  const std::string failure = report["last_errors"][0];
  EXPECT_NE(failure.find("end launch_eq "), std::string::npos) << failure;
  ASSERT_TRUE(launch.answer.is_string()) << launch.out;
  // The logged reason must equal the text the command answered with, so both have to be built from
  // the same message.
  EXPECT_TRUE(failure.ends_with(" failed: " + launch.answer.get<std::string>())) << failure;
}

TEST(Diagnostics, TakesTheLastFiveFailuresAcrossTheRotatedLog) {
  WhiskyHome mac;
  fs::create_directories(mac.data());
  // The rotated file holds the older lines and is read first. Of the six failures "one" to "six",
  // "one" drops out, leaving two from here and three from launcher.log, oldest first. Lines with
  // "ok" or "start" do not use up a place.
  testing::write_text(mac.data() / "launcher.log.1",
                      "t1 end a 1 ms failed: one\nt2 end b 1 ms ok\nt3 end c 1 ms failed: two\n"
                      "t4 end d 1 ms failed: three\n");
  testing::write_text(mac.data() / "launcher.log",
                      "t5 start e\nt6 end e 1 ms failed: four\nt7 end f 1 ms failed: five\n"
                      "t8 end g 1 ms failed: six\n");

  testing::InvokeOutcome outcome = mac.invoke("get_diagnostics");
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.answer["last_errors"],
            Json({"t3 end c 1 ms failed: two", "t4 end d 1 ms failed: three",
                  "t6 end e 1 ms failed: four", "t7 end f 1 ms failed: five",
                  "t8 end g 1 ms failed: six"}));
  // Without Whisky's Wine the rest is reported all the same.
  EXPECT_EQ(outcome.answer["wine_found"], false);
  EXPECT_EQ(outcome.answer["wine_version"], "");
}

}  // namespace
}  // namespace skarnwold
