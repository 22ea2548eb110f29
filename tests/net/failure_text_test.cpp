// The player's words for failed requests and downloads, classified from real failures against a
// local HTTPS server.
#include "net/failure_text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/text.h"
#include "https_server.h"
#include "net/download.h"
#include "test_support.h"

namespace skarnwold {
namespace {
using namespace std::chrono_literals;

// Each real fault, met once by a plain request and once by a download: both must come to the same
// kind, since the download keeps only libcurl's text of the request's failure.
TEST(FailureKind, RequestsAndDownloadsAgreeOnRealFailures) {
  // Only this server is applied to the process and named as the CA bundle below, which is what
  // makes the certificate of the second server fail.
  testing::HttpsServer server;
  server.apply_to_this_process();
  testing::HttpsServer stranger;  // its own CA, which this process does not trust
  stranger.serve("/x", "x");
  server.routes().Get("/cut", [](const httplib::Request&, httplib::Response& response) {
    // Announces 100 bytes, sends 10 and then returns false, which breaks off the response. The
    // client sees the connection end 90 bytes early.
    response.set_content_provider(100, "application/octet-stream",
                                  [](size_t, size_t, httplib::DataSink& sink) {
                                    sink.write("0123456789", 10);
                                    return false;
                                  });
  });
  server.routes().Get("/slow", [&server](const httplib::Request&, httplib::Response& response) {
    // Far longer than the client's 2 s total limit, so the limit ends the request and not the
    // answer.
    server.stall(1h);
    response.set_content("late", "text/plain");
  });
  struct Case {
    std::string url;
    FailureKind kind;
  };
  // Nothing is expected to listen on port 1 of loopback, so the first row is refused at the TCP
  // connection. The second gets as far as the TLS handshake, the third into the body, and the
  // fourth waits for a head.
  const std::vector<Case> cases{
      {"https://127.0.0.1:1/x", FailureKind::unreachable},
      {stranger.base_url() + "x", FailureKind::certificate},
      {server.base_url() + "cut", FailureKind::connection_lost},
      {server.base_url() + "slow", FailureKind::timed_out},
  };
  testing::TempDir folder;
  for (const Case& row : cases) {
    // A new client for each row, so no connection or state carries over from the previous fault.
    Result<http::Client> client =
        http::Client::create({.total_timeout = 2s, .ca_bundle = server.ca_file()});
    ASSERT_TRUE(client);
    // A failed transfer is an error here, unlike an HTTP error status, which arrives as a
    // response.
    http::HttpResult<http::Response> response = client->get(row.url);
    ASSERT_FALSE(response) << row.url;
    EXPECT_EQ(failure_kind(response.error()), row.kind)
        << row.url << ": " << response.error().message;

    // One retry with delays capped at 1 ms keeps the rows quick; the slow row can still take the
    // full 2 s for each attempt. The error being classified is therefore one that outlasted a
    // retry.
    const auto downloaded = download_to_file(
        *client,
        {.url = row.url,
         .file = folder.path() / "file",
         .retry = {.attempts_without_progress = 1, .first_delay = 1ms, .longest_delay = 1ms}});
    ASSERT_FALSE(downloaded) << row.url;
    EXPECT_EQ(failure_kind(downloaded.error()), row.kind)
        << row.url << ": " << downloaded.error().message;
  }
}

// These errors are built by hand, with the fields that a row does not name left at their defaults.
// That shows which field decides: the status number for HTTP answers, request_kind for transfers,
// disk_kind for file trouble, and the failure alone for no_space and digest.
TEST(FailureKind, OfStatusesDiskTroubleAndTheRest) {
  struct Case {
    DownloadError error;
    FailureKind kind;
  };
  // The status rows carry no message, so the number alone must do: 404 and 410 both mean the file
  // is gone, 429 and 503 both mean waiting may help, and 403 is a refusal. The EISDIR row sets no
  // disk_kind and comes out as unknown, although its message holds the system's text.
  const std::vector<Case> cases{
      {{.failure = DownloadFailure::status, .status = 404}, FailureKind::not_found},
      {{.failure = DownloadFailure::status, .status = 410}, FailureKind::not_found},
      {{.failure = DownloadFailure::status, .status = 429}, FailureKind::host_busy},
      {{.failure = DownloadFailure::status, .status = 503}, FailureKind::host_busy},
      {{.failure = DownloadFailure::status, .status = 403}, FailureKind::refused},
      {{.failure = DownloadFailure::request,
        .message = "Could not resolve host: patch.example",
        .request_kind = http::RequestErrorKind::resolve},
       FailureKind::name_not_found},
      {{.failure = DownloadFailure::body,
        .message = "the transfer stalled: less than 1 KiB/s for 30 s",
        .request_kind = http::RequestErrorKind::stalled},
       FailureKind::stalled},
      {{.failure = DownloadFailure::request,
        .message = "refused to follow a plain-http address: http://patch.example/",
        .request_kind = http::RequestErrorKind::insecure},
       FailureKind::insecure},
      {{.failure = DownloadFailure::no_space,
        .message = "not enough free space in /g: 3 MB needed"},
       FailureKind::disk_full},
      {{.failure = DownloadFailure::write_file,
        .message = system_error_text(ENOSPC),
        .disk_kind = failure_kind_of_system_error(ENOSPC)},
       FailureKind::disk_full},
      {{.failure = DownloadFailure::rename,
        .message = system_error_text(ETXTBSY),
        .disk_kind = failure_kind_of_system_error(ETXTBSY)},
       FailureKind::file_in_use},
      {{.failure = DownloadFailure::open_file,
        .message = system_error_text(EBUSY),
        .disk_kind = failure_kind_of_system_error(EBUSY)},
       FailureKind::file_in_use},
      // The kind is the one set where the failure happened, whatever words the text holds.
      {{.failure = DownloadFailure::make_folder,
        .message = "mkdir /games/No space left on device: " + system_error_text(EACCES),
        .disk_kind = failure_kind_of_system_error(EACCES)},
       FailureKind::unknown},
      {{.failure = DownloadFailure::digest, .sha256 = "00"}, FailureKind::damaged},
      {{.failure = DownloadFailure::open_file, .message = system_error_text(EISDIR)},
       FailureKind::unknown},
      {{.failure = DownloadFailure::cancelled, .message = "cancelled"}, FailureKind::unknown},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(failure_kind(row.error), row.kind) << row.error.message << " " << row.error.status;
  }
  // The overload for plain requests must agree with the download rows above. Only the kind is set
  // here, so no message text can influence the result.
  EXPECT_EQ(failure_kind(http::RequestError{.kind = http::RequestErrorKind::resolve}),
            FailureKind::name_not_found);
  EXPECT_EQ(failure_kind(http::RequestError{.kind = http::RequestErrorKind::stalled}),
            FailureKind::stalled);
  // A cancelled request is no fault to explain to the player, so it maps to unknown, as the
  // cancelled download does.
  EXPECT_EQ(failure_kind(http::RequestError{.kind = http::RequestErrorKind::cancelled}),
            FailureKind::unknown);
}

TEST(FailureText, SentencesThenDetailsWithTheLeadAndTheHost) {
  // With empty options the text names the patch server and starts with it, capitalised. No status
  // is passed, and none appears in the sentence.
  EXPECT_EQ(failure_text(FailureKind::unreachable, {}, "manifest fetch: Failed to connect"),
            "The patch server could not be reached. Check your connection and press Retry."
            "\n\nDetails: manifest fetch: Failed to connect");
  // With a lead, the host follows a colon and keeps its lower case. The 503 passed last is spelled
  // out in brackets inside the sentence, while the details repeat the technical text unchanged.
  EXPECT_EQ(failure_text(FailureKind::host_busy,
                         {.host = "the update server", .lead = "The launcher update failed"},
                         "update download: 503 Service Unavailable", 503),
            "The launcher update failed: the update server is busy or having trouble (503 "
            "Service Unavailable). Wait a few minutes and press Retry."
            "\n\nDetails: update download: 503 Service Unavailable");
  // Every kind has its two sentences; an unknown one leaves the technical text alone.
  for (int kind = 1; kind <= static_cast<int>(FailureKind::damaged); ++kind) {
    // The loop relies on the numbering of the enum: it runs from 1 to damaged, so a kind added
    // after damaged needs a new upper bound to be covered. The status 500 is there for the
    // sentences that quote one.
    const std::string text = failure_text(static_cast<FailureKind>(kind), {}, "x", 500);
    // Splitting must give back exactly the technical text, without the "Details: " label or the
    // blank line before it.
    EXPECT_EQ(details_part(text), "x") << text;
    EXPECT_TRUE(player_part(text).ends_with(".")) << text;
    // The details "x" hold no full stop, so both have to come from the player's sentences.
    EXPECT_GE(std::count(text.begin(), text.end(), '.'), 2) << text;
  }
  // The lead is dropped as well, and no "Details:" label is added.
  EXPECT_EQ(failure_text(FailureKind::unknown, {.lead = "ignored"}, "create zip: Is a directory"),
            "create zip: Is a directory");
  // Text without a details section counts wholly as the player's part. That lets a caller split
  // the bare text of an unknown failure in the same way as the others.
  EXPECT_EQ(player_part("plain"), "plain");
  EXPECT_EQ(details_part("plain"), "");
}

}  // namespace
}  // namespace skarnwold
