// get_server_status through the dispatcher, against local HTTPS status and patch hosts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "https_server.h"
#include "net/failure_text.h"
#include "outside/settings.h"
#include "test_support.h"
#include "whisky_home.h"

namespace skarnwold {
namespace {

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// One HTTPS server stands for both hosts: "/status.json" is the status document and "/patch/" the
// patch host's base address.
class ServerStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_hosts_of(server_);
    server_.routes().set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response&) {
          std::lock_guard lock(mutex_);
          requests_.push_back(request.method + " " + request.path);
          return httplib::Server::HandlerResponse::Unhandled;
        });
    server_.routes().Get("/status\\.json",
                         [this](const httplib::Request&, httplib::Response& response) {
                           std::unique_lock lock(mutex_);
                           if (stall_status_) {
                             // Until the server stops: only the request's time limit can end
                             // the wait, and a limit that never came would hang the test.
                             lock.unlock();
                             server_.stall(std::chrono::hours(1));
                             lock.lock();
                           }
                           response.status = status_code_;
                           response.set_content(status_body_, status_type_);
                         });
    server_.routes().Get("/patch/", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.status = patch_code_;
      if (patch_code_ / 100 == 3) response.set_header("Location", "/elsewhere");
    });
  }

  Json status() {
    std::promise<Answer> answered;
    TaskRuntime tasks(TaskRuntime::AtEnd::join);
    CommandContext context{.events = {}, .tasks = &tasks};
    dispatch("get_server_status", Json::object(), context,
             [&](Answer answer) { answered.set_value(std::move(answer)); });
    Answer answer = answered.get_future().get();
    EXPECT_EQ(answer.kind, Answer::Kind::value) << answer.error;
    return answer.value;
  }

  // The record with these members and the defaults for the rest; last_check_unix is checked apart.
  Json expected(bool online, std::uint32_t players = 0, std::uint64_t uptime = 0,
                const std::string& host = settings::login_server()) {
    return {{"online", online},           {"players", players}, {"uptime_seconds", uptime},
            {"server_name", "Skarnwold"}, {"host", host},       {"last_check_unix", 0}};
  }

  // The record without its clock, and without the reason a document could not be read, which
  // AFailedFetchSaysWhyAndIsLoggedAsAFailure checks.
  Json without_clock(Json record) {
    record["last_check_unix"] = 0;
    if (record.is_object()) record.erase("unavailable");
    return record;
  }

  // Trusts `server`'s CA and takes its "/status.json" and "/patch/" as the two hosts.
  static void use_hosts_of(const testing::HttpsServer& server) {
    server.apply_to_this_process();
    ::setenv("SKARNWOLD_STATUS_URL", (server.base_url() + "status.json").c_str(), 1);
    ::setenv("SKARNWOLD_PATCH_BASE_URL", (server.base_url() + "patch/").c_str(), 1);
  }

  // The status document answers with `code`, or, for 0, with an HTML page and 200.
  void answer_status_or_page(int code) {
    if (code == 0) {
      answer_status_with(200, "<html>up</html>", "text/html");
    } else {
      answer_status_with(code);
    }
  }

  void answer_status_with(int code, std::string body = "", std::string type = "application/json") {
    std::lock_guard lock(mutex_);
    status_code_ = code;
    status_body_ = std::move(body);
    status_type_ = std::move(type);
  }

  void answer_patch_host_with(int code) {
    std::lock_guard lock(mutex_);
    patch_code_ = code;
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::mutex mutex_;
  std::vector<std::string> requests_;
  int status_code_ = 200;
  std::string status_body_;
  std::string status_type_;
  bool stall_status_ = false;
  int patch_code_ = 200;
  // Last, so that it stops (and its handlers end) before the members they use are gone.
  testing::HttpsServer server_;
};

TEST_F(ServerStatusTest, ReadsOnlyWellTypedMembersOfAnyParsedDocument) {
  struct Case {
    const char* document;
    Json record;
  };
  const Case cases[] = {
      {R"({"players": 12, "uptime_seconds": 3600})", expected(true, 12, 3600)},
      {R"({"online": false})", expected(true)},
      {R"({"players": 12.0, "uptime_seconds": -1, "host": ""})", expected(true, 0, 0, "")},
      {R"({"players": 1e2, "uptime_seconds": "3600", "host": 5})", expected(true)},
      {R"({"players": 4294967297, "host": "play.example:5999"})",
       expected(true, 1, 0, "play.example:5999")},
      {R"([{"players": 12}])", expected(true)},
      {"42", expected(true)},
  };
  for (const Case& row : cases) {
    answer_status_with(200, row.document);
    EXPECT_EQ(without_clock(status()), row.record) << row.document;
  }
  // A parsed document settles it: the patch host is never asked.
  for (const std::string& request : requests()) EXPECT_EQ(request, "GET /status.json");
}

TEST_F(ServerStatusTest, LivenessCheckDecidesWhenTheDocumentFails) {
  struct Case {
    int status_code;  // 0: serve an HTML page with 200
    int patch_code;
    bool online;
  };
  const Case cases[] = {
      {503, 404, true}, {503, 200, true},  {0, 404, true},
      {404, 301, true}, {503, 500, false}, {503, 503, false},
  };
  for (const Case& row : cases) {
    answer_status_or_page(row.status_code);
    answer_patch_host_with(row.patch_code);
    EXPECT_EQ(without_clock(status()), expected(row.online))
        << row.status_code << " then " << row.patch_code;
  }
  // The redirect's target is never contacted, and the liveness check is a HEAD.
  for (const std::string& request : requests()) {
    EXPECT_TRUE(request == "GET /status.json" || request == "HEAD /patch/") << request;
  }
}

TEST_F(ServerStatusTest, ADocumentOverItsSizeLimitIsNotReadAndTheLivenessCheckDecides) {
  // A valid document padded past 1 MiB, announced or not: its players are never taken.
  for (const bool announced : {true, false}) {
    const std::string path = announced ? "/big-announced.json" : "/big-chunked.json";
    server_.serve_generated(path, 1024 * 1024 + 1, announced, R"({"players": 12}  )");
    ::setenv("SKARNWOLD_STATUS_URL", (server_.base_url() + path.substr(1)).c_str(), 1);
    answer_patch_host_with(404);
    EXPECT_EQ(without_clock(status()), expected(true)) << path;
  }
  // Exactly at the limit it is read.
  server_.serve_generated("/at-limit.json", 1024 * 1024, true, R"({"players": 12}  )");
  ::setenv("SKARNWOLD_STATUS_URL", (server_.base_url() + "at-limit.json").c_str(), 1);
  EXPECT_EQ(without_clock(status())["players"], 12);
}

TEST_F(ServerStatusTest, BothHostsUnreachableIsOfflineWithTheStartTime) {
  ::setenv("SKARNWOLD_STATUS_URL", "https://127.0.0.1:1/status.json", 1);
  ::setenv("SKARNWOLD_PATCH_BASE_URL", "https://127.0.0.1:1/", 1);
  const std::uint64_t before = unix_now();
  Json record = status();
  EXPECT_GE(record["last_check_unix"].get<std::uint64_t>(), before);
  EXPECT_LE(record["last_check_unix"].get<std::uint64_t>(), unix_now());
  EXPECT_EQ(without_clock(record), expected(false));
}

TEST_F(ServerStatusTest, StalledDocumentTimesOutAfterThreeSeconds) {
  // The limit is the setting's, read rather than timed: a clock on a busy machine proves nothing.
  ASSERT_EQ(std::getenv("SKARNWOLD_STATUS_TIME_LIMIT_MS"), nullptr);
  EXPECT_EQ(settings::status_time_limit(), std::chrono::seconds(3));
  answer_status_with(200, R"({"players": 5})");
  {
    std::lock_guard lock(mutex_);
    stall_status_ = true;
  }
  answer_patch_host_with(204);
  const std::uint64_t before = unix_now();
  const auto started = std::chrono::steady_clock::now();
  Json record = status();
  // A time limit never ends a request early, so this bound holds however busy the machine is; the
  // stall lasts until the server stops, so nothing but the limit ended the request.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The document never came (its players are not reported); the patch host answered.
  EXPECT_EQ(without_clock(record), expected(true));
  // The clock was read when the call started, not after the three seconds of waiting.
  EXPECT_LE(record["last_check_unix"].get<std::uint64_t>(), before + 2);
}

TEST_F(ServerStatusTest, AFailedFetchSaysWhyAndIsLoggedAsAFailure) {
  struct Case {
    int status_code;  // 0: serve an HTML page with 200
    int patch_code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {503, 200, "the status server answered 503 Service Unavailable"},
      {404, 503, "the status server answered 404 Not Found"},
      {0, 200, "the status document is not JSON"},
  };
  for (const Case& row : cases) {
    answer_status_or_page(row.status_code);
    answer_patch_host_with(row.patch_code);
    const Json record = status();
    EXPECT_EQ(record["unavailable"], row.reason) << row.status_code;
    EXPECT_EQ(record["online"], row.patch_code < 500);
  }
  // A document that was read has no such member.
  answer_status_with(200, R"({"players": 3})");
  EXPECT_FALSE(status().contains("unavailable"));

  // Nothing answers: the reason is the connection's, and the launcher's log calls it a failure.
  testing::WhiskyHome mac;
  testing::InvokeOutcome unreachable =
      mac.invoke("get_server_status", {{"SKARNWOLD_STATUS_URL", "https://127.0.0.1:1/status.json"},
                                       {"SKARNWOLD_PATCH_BASE_URL", "https://127.0.0.1:1/"}});
  ASSERT_EQ(unreachable.exit_code, 0) << unreachable.out << unreachable.err;
  const std::string reason = unreachable.answer["unavailable"].get<std::string>();
  // The player's words first, the connection's own behind Details.
  EXPECT_TRUE(
      reason.starts_with("The status server could not be reached. Check your connection and press "
                         "Retry.\n\nDetails: "))
      << reason;
  const std::string log = testing::read_text(mac.data() / "launcher.log");
  EXPECT_NE(
      log.find(" ms failed: The status server could not be reached. Check your connection and "
               "press Retry. | Details: "),
      std::string::npos)
      << log;
}

TEST_F(ServerStatusTest, AFailedRequestReadsAsAnyHostsFailureOfTheSameKind) {
  // The same sentences a patch host's failure of that kind gets, naming the status server, with
  // the connection's own words behind Details.
  testing::HttpsServer expired(testing::HttpsServer::Certificate::expired);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string player_part;
  };
  const std::vector<Case> cases = {
      {"refused certificate", [&] { use_hosts_of(expired); },
       "The status server did not prove who it is (its certificate was refused), so the launcher "
       "will not talk to it. Check that your computer's date and time are right and that no "
       "network filter stands in the way, then press Retry."},
      {"time limit",
       [&] {
         std::lock_guard lock(mutex_);
         stall_status_ = true;
         ::setenv("SKARNWOLD_STATUS_TIME_LIMIT_MS", "300", 1);
       },
       "The status server took too long to answer. Press Retry; if it keeps happening, try again "
       "later."},
  };
  for (const Case& row : cases) {
    row.arrange();
    const std::string reason = status()["unavailable"].get<std::string>();
    ::unsetenv("SKARNWOLD_STATUS_TIME_LIMIT_MS");
    use_hosts_of(server_);
    EXPECT_EQ(player_part(reason), row.player_part) << row.name;
    EXPECT_FALSE(details_part(reason).empty()) << row.name;
  }
}

TEST_F(ServerStatusTest, ARefusedCertificateIsOfflineWithItsReason) {
  // A host that is down is only offline (see above); one whose certificate is refused says so.
  for (auto certificate : {testing::HttpsServer::Certificate::expired,
                           testing::HttpsServer::Certificate::other_host}) {
    testing::HttpsServer refused(certificate);
    use_hosts_of(refused);
    Json wanted = expected(false);
    wanted["problem"] = "untrusted_certificate";
    EXPECT_EQ(without_clock(status()), wanted);
  }
}

}  // namespace
}  // namespace skarnwold
