// cancel_work through the dispatcher: its arguments, and a client download over the real HTTPS
// host on loopback stopped half-way by it, then run again to its end from where it stopped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "commands/dispatcher.h"
#include "https_server.h"
#include "net/download.h"
#include "resumable_body.h"
#include "test_support.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CancelWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    server_.apply_to_this_process();
  }

  // Runs a command to its end, inline or as a task, and returns its answer.
  Answer call(std::string_view name, const Json& arguments = Json::object()) {
    std::promise<Answer> answered;
    std::future<Answer> answer = answered.get_future();
    TaskRuntime tasks(TaskRuntime::AtEnd::join);
    CommandContext context{.events = [](std::string_view, const Json&) {}, .tasks = &tasks};
    const Dispatch dispatched = dispatch(
        name, arguments, context, [&](Answer reply) { answered.set_value(std::move(reply)); });
    EXPECT_EQ(dispatched, Dispatch::handled) << name;
    return answer.get();
  }

  fs::path data() const { return home_ / "Library/Application Support/Skarnwold"; }

  testing::TempDir home_;
  testing::TempDir work_;
  testing::HttpsServer server_;
};

TEST_F(CancelWorkTest, ArgumentsAreDecodedLikeEveryOtherCommand) {
  struct Row {
    Json arguments;
    std::string error;  // empty: the call succeeds with null
  };
  const std::vector<Row> rows = {
      {{{"work", "client"}}, ""},
      {{{"work", "patch"}}, ""},
      {{{"work", "packs"}}, ""},
      {{{"work", "packs"}, {"key", "swz_core"}}, ""},
      {Json::object(), "invalid args `work` for command `cancel_work`: missing required key work"},
      {{{"work", 5}},
       "invalid args `work` for command `cancel_work`: invalid type: number, expected a string"},
      {{{"work", "everything"}},
       "invalid args `work` for command `cancel_work`: unknown variant `everything`, expected one "
       "of `client`, `packs`, `patch`"},
      {{{"work", "packs"}, {"key", "nope"}},
       "invalid args `key` for command `cancel_work`: unknown mod pack: nope"},
      {{{"work", "packs"}, {"key", true}},
       "invalid args `key` for command `cancel_work`: invalid type: boolean, expected a string"},
  };
  for (const Row& row : rows) {
    const Answer answer = call("cancel_work", row.arguments);
    if (row.error.empty()) {
      EXPECT_EQ(answer.kind, Answer::Kind::value) << row.arguments << answer.error;
      EXPECT_EQ(answer.value, nullptr);
    } else {
      EXPECT_EQ(answer.kind, Answer::Kind::argument_error) << row.arguments;
      EXPECT_EQ(answer.error, row.error);
    }
  }
  // A stop asked for while nothing runs is for no run: the next one has a flag of its own.
  call("cancel_work", {{"work", "client"}});
  const Answer download = call("download_base_client");
  EXPECT_NE(download.error, download_cancelled_text);
}

TEST_F(CancelWorkTest, AClientDownloadStoppedHalfWayResumesOnTheNextRun) {
  std::string game(2 * 1024 * 1024, '\0');
  std::mt19937 random(11);
  for (char& byte : game) byte = static_cast<char>(random());
  testing::write_text(work_ / "client/everquest_rof2/eqgame.exe", game);
  // Stored, so that the archive is as large as the game program.
  testing::run_program(
      "/bin/sh", {"-c", "cd \"$0\" && exec zip -q -0 \"$1\" \"$2\"", (work_ / "client").string(),
                  (work_ / "client.zip").string(), "everquest_rof2/eqgame.exe"});
  auto body = std::make_shared<testing::ResumableBody>();
  body->content = testing::read_text(work_ / "client.zip");
  body->bytes_per_second = 1024 * 1024;
  testing::serve_resumable(server_, "/patch/client/skarnwold-client-v1.1.zip", body);

  std::future<Answer> first =
      std::async(std::launch::async, [&] { return call("download_base_client"); });
  while (body->bytes_sent < body->content.size() / 4) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(call("cancel_work", {{"work", "client"}}).kind, Answer::Kind::value);
  const Answer stopped = first.get();
  EXPECT_EQ(stopped.kind, Answer::Kind::error);
  EXPECT_EQ(stopped.error, download_cancelled_text);
  EXPECT_LT(body->bytes_sent, body->content.size());
  EXPECT_FALSE(fs::exists(data() / "everquest_rof2/eqgame.exe"));
  // What arrived is kept (the host may have sent a little more that never arrived).
  const std::uintmax_t kept = fs::file_size(data() / "client-download.zip");
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, body->bytes_sent);

  const std::size_t sent_before = body->bytes_sent;
  const Answer finished = call("download_base_client");
  EXPECT_EQ(finished.kind, Answer::Kind::value) << finished.error;
  EXPECT_EQ(testing::read_text(data() / "everquest_rof2/eqgame.exe"), game);
  EXPECT_EQ(body->ranges_asked.back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_LT(body->bytes_sent - sent_before, body->content.size())
      << "the second run fetched only the rest";
  EXPECT_FALSE(fs::exists(data() / "client-download.zip"));
}

}  // namespace
}  // namespace skarnwold
