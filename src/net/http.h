#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

// The launcher's HTTP client, over libcurl. Every command builds its own Client with a total time
// limit that covers the whole request, from connecting until the body has been read. Only HTTPS is
// spoken, for the first address and for every redirect (a redirect to another HTTPS host or port
// is followed): a plain-http address is refused with "refused to follow a plain-http address:
// ADDRESS", so that no redirect can walk around the certificate checks. HTTPS certificate and host
// name checks are always on; the options' CA bundle, when not empty, names the trusted
// certificates. No headers of the launcher's own are sent unless a caller adds them.
namespace skarnwold::http {

class Share;

struct ClientOptions {
  std::chrono::milliseconds total_timeout{0};
  // The limit of connecting, the TCP connection and the TLS handshake together. A host that
  // accepts and never answers ends here, as a transient failure (RequestError::transient).
  std::chrono::milliseconds connect_timeout{30000};
  // Follow redirects libcurl's way, at most 10. The liveness check turns this off.
  bool follow_redirects = true;
  // Plain http is refused by every Client now; the member stays for the callers that still say so.
  bool https_only = true;
  // The file of CA certificates to trust in place of the system's store; empty: the system's.
  std::string ca_bundle;
  // When not zero, a transfer that moves less than 1 KiB a second for this long ends as stalled.
  std::chrono::milliseconds stall_time{0};
  // The most body bytes get() keeps; 0: no limit. A larger answer ends the request as soon as
  // its announced length or the running count passes the limit, so no more is ever held.
  std::uint64_t max_body_bytes = 0;
  // Ask for a compressed answer (Accept-Encoding with every coding libcurl can decode) and hand
  // the caller the decoded body. For documents only: a file downloaded by byte ranges must be
  // asked for as stored. max_body_bytes counts decoded bytes.
  bool accept_compressed = false;
  // When set, a request stops as soon as the flag is (while connecting, while the body arrives,
  // and while nothing arrives at all); it then fails with RequestError::cancelled. The flag must
  // outlive the Client.
  const CancelFlag* cancel = nullptr;
  // When set, the Client's requests use the Share's connections, name lookups and TLS sessions,
  // with every other Client of the same Share. The Share must outlive the Client.
  Share* share = nullptr;
};

// Connections, name lookups and TLS sessions kept for several Clients of one thread, one after
// another or at once in a Multi: a connection that answered one Client's request carries the next
// one's, of the same host and TLS settings, without a new handshake.
class Share {
 public:
  // Fails with libcurl's text when a handle cannot be made.
  static Result<Share> create();

  Share(Share&&) noexcept;
  Share& operator=(Share&&) noexcept;
  // Closes the connections kept. Every Client using the Share must be gone.
  ~Share();

 private:
  friend class Client;
  struct State;
  explicit Share(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Where a request failed: before the final answer's head arrived (no connection, TLS, a redirect
// loop, the time limit), or while its body was being read.
enum class FailedAt { request, body };

// What kind of trouble ended a request, read from libcurl's code, so that a command can tell the
// player what happened in words and what to do next.
enum class RequestErrorKind {
  other,      // anything below (a redirect loop, the receiver's own stop, a size limit)
  resolve,    // the host's name could not be looked up
  connect,    // no connection could be made (refused, unreachable)
  tls,        // the TLS handshake failed or the host's certificate was refused
  timeout,    // a time limit ran out
  stalled,    // the body moved less than 1 KiB a second for the stall time
  lost,       // the connection was reset or cut, or closed without an answer
  cancelled,  // the options' cancel flag was set
  insecure,   // the address, or a redirect, was plain http, which the launcher never follows
};

struct RequestError {
  FailedAt at = FailedAt::request;
  std::string message;  // libcurl's text, such as "Could not resolve host: x"
  RequestErrorKind kind = RequestErrorKind::other;
  // A failure that a later attempt may not meet: the connection was refused, reset or cut,
  // connecting passed its own limit, or the body stalled or ran out of time while it was still
  // arriving. Name lookups, certificates, plain http, the receiver's own stop and the total time
  // limit before any answer are not transient.
  bool transient = false;
  // The body moved less than 1 KiB a second for the client's stall time.
  bool stalled = false;
  // Set (with FailedAt::body) when get() ended the request because the body passed
  // ClientOptions::max_body_bytes; the caller names its own limit.
  bool too_large = false;
  // The options' cancel flag was set: the request was stopped for the player, and is never worth
  // another attempt on its own.
  bool cancelled = false;
  // The host's certificate was refused: not signed by a trusted authority, expired, or made for
  // another name. The host may well be up; the launcher will not talk to it.
  bool untrusted_certificate = false;
};

template <typename T>
using HttpResult = std::expected<T, RequestError>;

struct Response {
  long status = 0;
  // The announced body length (Content-Length), when the server gave one.
  std::optional<std::uint64_t> content_length;
  // The whole body for get(); empty for head(), for get_streamed(), and when the status is not
  // 2xx (the body of an error answer is not read).
  std::string body;
  // These header fields of the final answer, as sent (without surrounding blanks); empty when
  // absent.
  std::string etag;
  std::string last_modified;
  std::string content_range;
  std::string retry_after;
  std::string date;
};

// Receives the final answer's head before any of its body; returns false to end the request there
// without reading the body (the call then succeeds with that head).
using HeadHandler = std::function<bool(const Response& head)>;
// Receives the body chunk by chunk; returns false to stop the transfer, which then fails at
// FailedAt::body with the message "stopped by the receiver" (the caller keeps its own reason).
using ChunkHandler = std::function<bool(std::string_view chunk)>;

class Multi;

class Client {
 public:
  // Fails with libcurl's text when a handle cannot be made.
  static Result<Client> create(ClientOptions options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // GET, reading the whole body of a 2xx answer into memory, up to the options' max_body_bytes
  // (beyond it: a RequestError with too_large set). Later requests on the same Client reuse its
  // connection.
  HttpResult<Response> get(const std::string& url);
  // HEAD: status and announced length only.
  HttpResult<Response> head(const std::string& url);
  // GET with the body handed to `on_chunk` as it arrives, so that memory stays bounded. `on_head`
  // sees the final answer's head first; the body is read only if it returns true.
  HttpResult<Response> get_streamed(const std::string& url, const HeadHandler& on_head,
                                    const ChunkHandler& on_chunk);
  // The same with header lines of this request only ("Range: bytes=10-").
  HttpResult<Response> get_streamed(const std::string& url, const std::vector<std::string>& headers,
                                    const HeadHandler& on_head, const ChunkHandler& on_chunk);
  // Adds a request header to every later request of this Client ("Accept: application/json").
  void add_header(std::string header);
  // The options' cancel flag, or nullptr.
  const CancelFlag* cancel_flag() const;

 private:
  friend class Multi;
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Runs the requests of several Clients at once on the calling thread, over connections they share:
// at most `connections_per_host` to one host, and where the host offers HTTP/2, every request as
// a stream of one connection. Each Client keeps its own options (time limits, stall time, CA
// bundle) and headers, so a request behaves as the same request through get_streamed would.
class Multi {
 public:
  // Fails with a text when a handle cannot be made.
  static Result<Multi> create(long connections_per_host);

  Multi(Multi&&) noexcept;
  Multi& operator=(Multi&&) noexcept;
  // Stops the requests still running. The Clients they run on must still exist.
  ~Multi();

  // Receives the outcome of a request, exactly as get_streamed would return it.
  using DoneHandler = std::function<void(HttpResult<Response> outcome)>;

  // Starts a GET on `client` with header lines of this request only, as get_streamed does. The
  // client must have no request running and must outlive it. `on_done` is called from within
  // wait() once the request has ended (at once, should it not start); it may start or stop
  // requests itself.
  void start(Client& client, const std::string& url, const std::vector<std::string>& headers,
             HeadHandler on_head, ChunkHandler on_chunk, DoneHandler on_done);
  // Ends the request running on `client` without calling its on_done; nothing when none runs.
  void stop(Client& client);
  // Moves every running request on, waiting at most `timeout` for the network, and calls the
  // on_done of each that ended.
  void wait(std::chrono::milliseconds timeout);
  // The requests started and not yet ended.
  std::size_t running() const;
  // Whether a request has ended over HTTP/2 or later, whose streams share one connection.
  bool multiplexing() const;

 private:
  struct State;
  explicit Multi(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// "404 Not Found": the number, a blank and the standard reason phrase, or "<unknown status code>"
// for a code without one.
std::string status_text(long status);

// True for 200 to 299.
inline bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// The time an HTTP date names ("Sun, 06 Nov 1994 08:49:37 GMT", and the older forms HTTP allows),
// in seconds since 1970; nothing when the text is not a date.
std::optional<std::int64_t> parse_http_date(const std::string& text);

// Parses an absolute address the way a browser would (the WHATWG URL Standard), percent-encoding
// what a path may not hold (a space becomes %20), and returns it in that form. Fails with the
// parser's text when it is not a valid absolute address.
Result<std::string> parse_url(std::string_view address);

}  // namespace skarnwold::http
