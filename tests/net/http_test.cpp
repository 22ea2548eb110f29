// The HTTP client against a real HTTPS server on loopback.
#include "net/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "https_server.h"

namespace skarnwold::http {
namespace {
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so routes registered in one test are not seen by
// the next.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.apply_to_this_process(); }

  // Each call makes a separate client with its own settings. A test about reusing a connection
  // must keep one client instead of calling this for each request.
  Client client(std::chrono::milliseconds timeout = 5s, bool follow_redirects = true) {
    Result<Client> made = Client::create({.total_timeout = timeout,
                                          .follow_redirects = follow_redirects,
                                          .ca_bundle = server_.ca_file()});
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  // base_url() already ends in a slash, so paths are given here without the leading slash that the
  // server's routes have.
  std::string url(const std::string& path) const { return server_.base_url() + path; }

  testing::HttpsServer server_;
};

TEST_F(HttpTest, GetsTheWholeBodyWithItsLength) {
  server_.serve("/patch/manifest.json", R"({"version":"1"})");
  HttpResult<Response> response = client().get(url("patch/manifest.json"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  // {"version":"1"} is 15 characters long.
  EXPECT_EQ(response->content_length, 15u);
  EXPECT_EQ(response->body, R"({"version":"1"})");
}

TEST_F(HttpTest, ErrorAnswersKeepTheirStatusAndSkipTheirBody) {
  server_.routes().Get("/gone", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("not here", "text/plain");
  });
  HttpResult<Response> response = client().get(url("gone"));
  // An HTTP error status is still a completed request: the result holds a response, and the caller
  // has to look at its status.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "");
}

TEST_F(HttpTest, ReusesOneConnectionForRequestsOfOneClient) {
  // Filled by the server's handler. The client's port identifies the TCP connection, since a
  // second connection open at the same time would have another one.
  std::vector<int> ports;
  server_.routes().Get("/file", [&](const httplib::Request& request, httplib::Response& response) {
    ports.push_back(request.remote_port);
    response.set_content("x", "text/plain");
  });
  Client shared = client();
  ASSERT_TRUE(shared.get(url("file")));
  ASSERT_TRUE(shared.get(url("file")));
  // The HEAD request sits between GETs to check that the connection is still usable after an
  // answer that announces a length but sends no body.
  ASSERT_TRUE(shared.head(url("file")));
  ASSERT_TRUE(shared.get(url("file")));
  // Four entries, because httplib answers HEAD through the GET route as well. The HEAD's own port,
  // ports[2], is not compared.
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[0], ports[3]);
}

TEST_F(HttpTest, FollowsUpToTenRedirectsOrNoneWhenAsked) {
  // /hop/N redirects to /hop/N-1 until 0 answers, so N is exactly the number of redirects the
  // client must follow.
  server_.routes().Get(R"(/hop/(\d+))",
                       [](const httplib::Request& request, httplib::Response& response) {
                         const int hop = std::stoi(request.matches[1]);
                         if (hop == 0) {
                           response.set_content("arrived", "text/plain");
                         } else {
                           response.set_redirect("/hop/" + std::to_string(hop - 1), 302);
                         }
                       });
  // Ten redirects are still within the limit; the eleventh, needed from /hop/11, is the first one
  // refused.
  HttpResult<Response> ten = client().get(url("hop/10"));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "arrived");

  HttpResult<Response> eleven = client().get(url("hop/11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().at, FailedAt::request);
  EXPECT_NE(eleven.error().message.find("Maximum (10) redirects followed"), std::string::npos)
      << eleven.error().message;

  // With following turned off the redirect itself is the answer, a successful result with status
  // 302, not an error.
  HttpResult<Response> unfollowed = client(5s, false).head(url("hop/3"));
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);
}

TEST_F(HttpTest, EveryClientRefusesPlainHttpAndFollowsHttpsElsewhere) {
  server_.serve("/files/a.bin", "from the cdn");
  server_.routes().Get("/downgrade", [](const httplib::Request&, httplib::Response& response) {
    // Nothing is expected to listen there. An attempt to connect would end in a connection error,
    // so the refusal message checked below shows that the address was turned down first.
    response.set_redirect("http://127.0.0.1:1/bundle.tar.gz", 302);
  });
  // The same server under its other name: another host, as a CDN is (the certificate names
  // both, and each test server has a CA of its own).
  std::string elsewhere = url("files/a.bin");
  // Replaces the 9 characters of "localhost" and leaves the port alone. If base_url() used another
  // name, find would return npos and replace would throw.
  elsewhere.replace(elsewhere.find("localhost"), 9, "127.0.0.1");
  // The lambda copies elsewhere when it is created, so the host name must have been replaced
  // before this line.
  server_.routes().Get("/cdn", [elsewhere](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(elsewhere, 302);
  });
  Client plain = client();
  HttpResult<Response> refused = plain.get(url("downgrade"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().at, FailedAt::request);
  // Not transient: asking again would lead to the same address.
  EXPECT_FALSE(refused.error().transient);
  EXPECT_EQ(refused.error().message,
            "refused to follow a plain-http address: http://127.0.0.1:1/bundle.tar.gz");
  // The rule holds for the address a caller passes in, not just for redirects.
  HttpResult<Response> first = plain.get("http://127.0.0.1:1/manifest.json");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            "refused to follow a plain-http address: http://127.0.0.1:1/manifest.json");
  // The same client must still work after two refusals, and must follow a redirect to another host
  // name as long as it stays on https.
  HttpResult<Response> moved = plain.get(url("cdn"));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->body, "from the cdn");
}

// A listener that accepts connections and never says a word: no TLS handshake ever completes.
class SilentListener {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname
  // then reads back which, and ntohs turns it from network byte order into the number used in
  // url().
  SilentListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The backlog lets the kernel accept TCP connections by itself; accept is never called in this
    // class.
    EXPECT_EQ(::listen(socket_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(socket_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Lends the descriptor to HangUpListener; closing it stays with this class's destructor.
  int socket() const { return socket_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

TEST_F(HttpTest, AHandshakeThatNeverCompletesEndsAtTheConnectLimitAsTransient) {
  // The kernel completes the TCP connection from the listen queue; nothing answers the TLS hello.
  SilentListener silent;
  // The two limits are far apart on purpose. Ending within 10 s, as checked below, can only come
  // from the 300 ms connect limit, which must therefore cover the TLS handshake as well as the TCP
  // connection.
  Result<Client> made = Client::create(
      {.total_timeout = 60s, .connect_timeout = 300ms, .ca_bundle = server_.ca_file()});
  ASSERT_TRUE(made);
  const auto started = std::chrono::steady_clock::now();
  HttpResult<Response> response = made->get(silent.url());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().at, FailedAt::request);
  // A handshake that timed out may succeed on another try, so it counts as transient. It must not
  // be marked as stalled, which is a separate flag.
  EXPECT_TRUE(response.error().transient) << response.error().message;
  EXPECT_FALSE(response.error().stalled);
  EXPECT_LT(took, 10s) << response.error().message;
}

// A listener that closes every connection as soon as it is made, as a balancer in front of a
// stopped host may: the TLS handshake breaks off.
class HangUpListener : public SilentListener {
 public:
  // The base constructor has finished by now, so the socket is already listening when the thread
  // first calls accept.
  HangUpListener() {
    closer_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(socket(), nullptr, nullptr);
        // accept fails once the destructor has shut the socket down, and that is the thread's only
        // way out of the loop.
        if (connection < 0) return;
        ::close(connection);
      }
    });
  }
  // The order matters: shutdown wakes the thread from a blocked accept, join waits for it, and
  // only then does the base destructor close the socket. Closing first could leave the thread
  // using a descriptor number that had been given to something else.
  ~HangUpListener() {
    ::shutdown(socket(), SHUT_RDWR);
    closer_.join();
  }

 private:
  // Must be joined before it is destroyed, or std::terminate is called.
  std::thread closer_;
};

TEST_F(HttpTest, AHandshakeCutByTheHostIsALostConnectionNotARefusedCertificate) {
  HangUpListener hang_up;
  HttpResult<Response> response = client().get(hang_up.url());
  ASSERT_FALSE(response);
  // The break comes during the TLS handshake, yet the kind must be lost and not tls, since the
  // host never presented a certificate that could be judged.
  EXPECT_EQ(response.error().kind, RequestErrorKind::lost) << response.error().message;
  EXPECT_TRUE(response.error().transient) << response.error().message;
}

TEST_F(HttpTest, StreamsChunksAndLetsTheReceiverStop) {
  // The odd 17 bytes keep the size, 3,145,745, from being a multiple of a usual buffer size, so a
  // short last chunk is covered as well.
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  server_.serve("/big", big);
  std::string received;
  size_t chunks = 0;
  std::optional<std::uint64_t> announced;
  Client streaming = client();
  HttpResult<Response> response = streaming.get_streamed(
      url("big"),
      [&](const Response& head) {
        // The head callback runs before the body and sees the announced length; returning true
        // lets the transfer go on.
        announced = head.content_length;
        return true;
      },
      [&](std::string_view chunk) {
        received.append(chunk);
        ++chunks;
        return true;
      });
  ASSERT_TRUE(response);
  // The comparison also fails if the optional is empty, so it checks both that a length was
  // announced and that it is right.
  EXPECT_EQ(announced, big.size());
  EXPECT_EQ(received, big);
  // More than one chunk shows that the body was handed over in pieces and not collected first.
  EXPECT_GT(chunks, 1u);

  // A false from the chunk callback ends the transfer and is reported as an error of the body,
  // since the head had already been accepted.
  HttpResult<Response> stopped = streaming.get_streamed(
      url("big"), [](const Response&) { return true; }, [](std::string_view) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().at, FailedAt::body);
  EXPECT_EQ(stopped.error().message, "stopped by the receiver");
}

TEST_F(HttpTest, UnknownLengthAndABodyCutShort) {
  server_.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      // Offsets 0 and 3 each send "abc"; at offset 6 done() ends the body, which gives "abcabc".
      if (offset < 6) {
        sink.write("abc", 3);
      } else {
        sink.done();
      }
      return true;
    });
  });
  server_.routes().Get("/cut", [](const httplib::Request&, httplib::Response& response) {
    // Announces 100 bytes, sends 10 and closes the connection.
    response.set_content_provider(100, "application/octet-stream",
                                  [](size_t, size_t, httplib::DataSink& sink) {
                                    sink.write("0123456789", 10);
                                    // Returning false makes the server give up the response with
                                    // 90 of the announced bytes unsent.
                                    return false;
                                  });
  });
  HttpResult<Response> chunked = client().get(url("chunked"));
  ASSERT_TRUE(chunked);
  // An unknown length is an empty optional, distinct from a length of 0.
  EXPECT_EQ(chunked->content_length, std::nullopt);
  EXPECT_EQ(chunked->body, "abcabc");

  HttpResult<Response> cut = client().get(url("cut"));
  ASSERT_FALSE(cut);
  // The head had arrived in full, so the failure belongs to the body.
  EXPECT_EQ(cut.error().at, FailedAt::body);
  EXPECT_EQ(cut.error().kind, RequestErrorKind::lost);
}

TEST_F(HttpTest, ABodyOverTheLimitIsRefusedWhetherOrNotItsLengthIsAnnounced) {
  struct Case {
    std::uint64_t size;
    bool announced;
  };
  // A body of exactly 100 bytes is still allowed, and 101 is the first size refused. Each is tried
  // with and without an announced length, so the limit has to hold both for a length in the head
  // and for bytes counted as they arrive.
  const std::vector<Case> cases{{100, true}, {100, false}, {101, true}, {101, false}};
  for (const Case& row : cases) {
    // Gives each case its own route, such as /100a for an announced length and /100c for an
    // unannounced one.
    const std::string path = "/" + std::to_string(row.size) + (row.announced ? "a" : "c");
    server_.serve_generated(path, row.size, row.announced, "{");
    Result<Client> limited = Client::create(
        {.total_timeout = 5s, .ca_bundle = server_.ca_file(), .max_body_bytes = 100});
    ASSERT_TRUE(limited);
    // substr(1) drops the leading slash, which base_url() already supplies.
    HttpResult<Response> response = limited->get(url(path.substr(1)));
    if (row.size <= 100) {
      ASSERT_TRUE(response) << path << ": " << response.error().message;
      EXPECT_EQ(response->body.size(), row.size) << path;
    } else {
      ASSERT_FALSE(response) << path;
      EXPECT_TRUE(response.error().too_large) << path;
      // Reported as a body failure in both cases, even when the announced length alone was enough
      // to tell.
      EXPECT_EQ(response.error().at, FailedAt::body) << path;
      EXPECT_EQ(response.error().message, "the body is larger than 100 bytes") << path;
    }
  }
  // Other failures are not taken for a body over the limit.
  HttpResult<Response> refused = client().get("https://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  // Callers can rely on the flag to tell an oversized body from a host that could not be reached.
  EXPECT_FALSE(refused.error().too_large);
}

TEST_F(HttpTest, TheTimeLimitCoversTheWholeRequest) {
  // The stalls last until the server stops, so only the limit can end either request; the limit
  // leaves a busy machine plenty of time for the handshake and the head that come before them.
  constexpr auto limit = 2s;
  server_.routes().Get("/slow-head", [this](const httplib::Request&, httplib::Response& response) {
    server_.stall(1h);
    response.set_content("late", "text/plain");
  });
  server_.routes().Get("/slow-body", [this](const httplib::Request&, httplib::Response& response) {
    // The body is 8 bytes in two halves: offset 0 sends "half" at once, and the call at offset 4
    // stalls before "late". The client thus has the head and part of the body when the limit
    // strikes.
    response.set_content_provider(8, "text/plain",
                                  [this](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset == 0) {
                                      sink.write("half", 4);
                                    } else {
                                      server_.stall(1h);
                                      sink.write("late", 4);
                                    }
                                    return true;
                                  });
  });
  HttpResult<Response> head = client(limit).get(url("slow-head"));
  ASSERT_FALSE(head);
  // No head had arrived, so the failure is of the request. The slow body below runs into the same
  // limit but fails at the body, because its head came through.
  EXPECT_EQ(head.error().at, FailedAt::request);
  EXPECT_NE(head.error().message.find("timed out"), std::string::npos) << head.error().message;
  EXPECT_EQ(head.error().kind, RequestErrorKind::timeout);

  HttpResult<Response> body = client(limit).get(url("slow-body"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().at, FailedAt::body);
  EXPECT_NE(body.error().message.find("timed out"), std::string::npos) << body.error().message;
}

TEST_F(HttpTest, RefusesACertificateFromAnotherAuthority) {
  server_.serve("/x", "x");
  testing::HttpsServer stranger;  // its own CA, which this process does not trust
  stranger.serve("/x", "x");
  // The client knows only the CA of server_. The host answers and the route exists, so trust is
  // the one thing that can fail.
  HttpResult<Response> refused = client().get(stranger.base_url() + "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().at, FailedAt::request);
  EXPECT_NE(refused.error().message.find("SSL certificate problem"), std::string::npos)
      << refused.error().message;
  // A certificate that was presented and rejected is tls, in contrast to the handshake cut short
  // by HangUpListener, which is lost.
  EXPECT_EQ(refused.error().kind, RequestErrorKind::tls);
}

TEST_F(HttpTest, ConnectionRefusedIsARequestError) {
  HttpResult<Response> refused = client().get("https://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().at, FailedAt::request);
  EXPECT_NE(refused.error().message.find("Failed to connect"), std::string::npos)
      << refused.error().message;
  // No connection was made at all, which sets connect apart from lost, where an existing
  // connection broke.
  EXPECT_EQ(refused.error().kind, RequestErrorKind::connect);
}

TEST(StatusText, NamesTheStandardReasonOrSaysItIsUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // A code without a standard reason keeps its number, so the text still tells which status came.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(ParseUrl, PercentEncodesWhatAPathMayNotHold) {
  struct Case {
    std::string address;
    std::string parsed;
  };
  // A space becomes %20, while the double slash is not collapsed. The port stays, and %41 is
  // neither decoded to A nor encoded again to %2541, so an address that is already escaped passes
  // through unchanged.
  const Case cases[] = {
      {"https://h/patch/files/a b.txt", "https://h/patch/files/a%20b.txt"},
      {"https://h/patch//files/x", "https://h/patch//files/x"},
      {"https://h:8443/p/%41", "https://h:8443/p/%41"},
  };
  for (const Case& row : cases) {
    Result<std::string> parsed = parse_url(row.address);
    ASSERT_TRUE(parsed) << row.address;
    EXPECT_EQ(*parsed, row.parsed);
  }
  // Text without a scheme and the empty string give an error instead of a guessed address.
  EXPECT_FALSE(parse_url("not a url"));
  EXPECT_FALSE(parse_url(""));
}

}  // namespace
}  // namespace skarnwold::http
