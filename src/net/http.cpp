#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace skarnwold::http {
namespace {

// Redirects are followed libcurl's way up to this many.
constexpr long maximum_redirects = 10;

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t index = 0; index < prefix.size(); ++index) {
    if (std::tolower(static_cast<unsigned char>(text[index])) != prefix[index]) return false;
  }
  return true;
}

// The text without spaces, tabs and line ends around it.
std::string trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool is_plain_http(std::string_view address) {
  return starts_with_ignoring_case(address, "http://");
}

// The kind of a failed transfer's code; see RequestErrorKind.
RequestErrorKind kind_of(CURLcode code, bool stalled) {
  if (stalled) return RequestErrorKind::stalled;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return RequestErrorKind::resolve;
    case CURLE_COULDNT_CONNECT:
      return RequestErrorKind::connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return RequestErrorKind::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return RequestErrorKind::timeout;
    // A handshake that broke off: the host (or a balancer in front of it) closed the connection
    // before it was secured. A refused certificate has codes of its own, above.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return RequestErrorKind::lost;
    default:
      return RequestErrorKind::other;
  }
}

// Whether another attempt may fare better: see RequestError::transient. A cut or refused
// connection may well work the next time; a time limit only once the body was arriving.
bool is_transient(CURLcode code, bool during_body) {
  const RequestErrorKind kind = kind_of(code, false);
  return kind == RequestErrorKind::connect || kind == RequestErrorKind::lost ||
         (kind == RequestErrorKind::timeout && during_body);
}

}  // namespace

struct Client::State {
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  ClientOptions options;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // What one transfer has seen so far.
  struct Transfer {
    State* state = nullptr;
    HeadHandler on_head;
    ChunkHandler on_chunk;  // empty for a head request
    Response response;
    // The address asked for, and the last redirect's target as the server wrote it.
    std::string url;
    std::string location;
    bool location_seen = false;
    bool head_done = false;
    bool stopped_at_head = false;
    bool stopped_by_receiver = false;

    bool finish_head(long status);
  };
  // The request running on the handle, between begin() and end(); its header lines for this
  // request only, when it has some.
  std::optional<Transfer> transfer;
  curl_slist* request_headers = nullptr;

  ~State() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
    curl_slist_free_all(request_headers);
  }

  // Called by libcurl once per header line of every answer, redirects and interim answers
  // included. The head that counts is the one after which libcurl will not move on.
  static size_t on_header_line(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (starts_with_ignoring_case(line, "http/")) {
      transfer->location_seen = false;
      transfer->response = Response{};
      return length;
    }
    for (auto [name, field] :
         {std::pair{"etag:", &Response::etag},
          std::pair{"last-modified:", &Response::last_modified},
          std::pair{"content-range:", &Response::content_range},
          std::pair{"retry-after:", &Response::retry_after}, std::pair{"date:", &Response::date}}) {
      if (starts_with_ignoring_case(line, name)) {
        transfer->response.*field = trim_blanks(line.substr(std::string_view(name).size()));
        return length;
      }
    }
    if (starts_with_ignoring_case(line, "location:")) {
      transfer->location_seen = true;
      transfer->location = trim_blanks(line.substr(9));
      return length;
    }
    if (line != "\r\n" && line != "\n") return length;

    long status = 0;
    curl_easy_getinfo(transfer->state->handle, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status >= 100 && status < 200;
    const bool redirect = transfer->state->options.follow_redirects && status >= 300 &&
                          status < 400 && status != 304 && transfer->location_seen;
    if (interim || redirect) return length;
    return transfer->finish_head(status) ? length : 0;
  }

  // Called by libcurl several times a second while a transfer runs, bytes or none: the one place
  // where a stalled transfer can still be stopped at once.
  static int on_transfer_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return is_cancelled(static_cast<const CancelFlag*>(context)) ? 1 : 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    if (!transfer->head_done) {
      long status = 0;
      curl_easy_getinfo(transfer->state->handle, CURLINFO_RESPONSE_CODE, &status);
      if (!transfer->finish_head(status)) return 0;
    }
    if (transfer->on_chunk && !transfer->on_chunk(std::string_view(data, length))) {
      transfer->stopped_by_receiver = true;
      return 0;
    }
    return length;
  }

  static RequestError cancelled_error(FailedAt at) {
    return RequestError{
        .at = at, .message = "cancelled", .kind = RequestErrorKind::cancelled, .cancelled = true};
  }

  // Sets the handle up for one request; the transfer itself runs in curl_easy_perform or in a
  // multi handle, and end() reads its outcome.
  void begin(const std::string& url, bool head_only, HeadHandler on_head, ChunkHandler on_chunk,
             const std::vector<std::string>& extra_headers) {
    // Made in place and filled in, not moved from a temporary: GCC 12 misreads the move of the
    // temporary's response as a read of members never set (-Wmaybe-uninitialized, at -O2).
    Transfer& started = transfer.emplace();
    started.state = this;
    started.on_head = std::move(on_head);
    started.on_chunk = std::move(on_chunk);
    started.url = url;
    error_buffer[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // This request's own header lines go after the client's, for this transfer only.
    if (!extra_headers.empty()) {
      for (const curl_slist* item = headers; item != nullptr; item = item->next) {
        request_headers = curl_slist_append(request_headers, item->data);
      }
      for (const std::string& line : extra_headers) {
        request_headers = curl_slist_append(request_headers, line.c_str());
      }
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, request_headers);
    }
    if (head_only) {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &*transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &*transfer);
  }

  // The outcome of the request begun last, which ended with `code`; the handle is ready for the
  // next one.
  HttpResult<Response> end(CURLcode code) {
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    if (request_headers != nullptr) {
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
      curl_slist_free_all(request_headers);
      request_headers = nullptr;
    }
    Transfer ended = *std::move(transfer);
    transfer.reset();

    if (code == CURLE_OK || ended.stopped_at_head) {
      if (!ended.head_done) {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        ended.finish_head(status);
      }
      return std::move(ended.response);
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && is_cancelled(options.cancel)) {
      return std::unexpected(cancelled_error(ended.head_done ? FailedAt::body : FailedAt::request));
    }
    if (ended.stopped_by_receiver) {
      return std::unexpected(RequestError{FailedAt::body, "stopped by the receiver"});
    }
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    // libcurl names only the scheme it refused; the player and the operator need the address.
    bool plain_http_refused = false;
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      const std::string& refused = is_plain_http(ended.location) ? ended.location : ended.url;
      plain_http_refused = is_plain_http(refused);
      if (plain_http_refused) message = "refused to follow a plain-http address: " + refused;
    }
    // Connecting (TCP and TLS) has its own limit, shorter than the whole request's: a host that
    // accepts and never answers is as likely to answer the next attempt as a cut connection.
    curl_off_t connected_us = 0;
    curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &connected_us);
    const bool connect_timed_out = code == CURLE_OPERATION_TIMEDOUT && !ended.head_done &&
                                   connected_us == 0 && options.connect_timeout.count() > 0;
    // libcurl ends a transfer below its low-speed limit with the same code as one past its total
    // time; only the elapsed time tells them apart.
    curl_off_t elapsed_us = 0;
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &elapsed_us);
    const bool stalled = code == CURLE_OPERATION_TIMEDOUT && !connect_timed_out &&
                         options.stall_time.count() > 0 &&
                         (options.total_timeout.count() == 0 ||
                          std::chrono::microseconds(elapsed_us) <
                              options.total_timeout - std::chrono::milliseconds(50));
    if (stalled) {
      message = "the transfer stalled: less than 1 KiB/s for " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(options.stall_time).count()) +
                " s";
    }
    return std::unexpected(RequestError{
        .at = ended.head_done ? FailedAt::body : FailedAt::request,
        .message = std::move(message),
        .kind = plain_http_refused  ? RequestErrorKind::insecure
                : connect_timed_out ? RequestErrorKind::timeout
                                    : kind_of(code, stalled),
        .transient = stalled || connect_timed_out || is_transient(code, ended.head_done),
        .stalled = stalled,
        .untrusted_certificate = code == CURLE_PEER_FAILED_VERIFICATION});
  }

  HttpResult<Response> perform(const std::string& url, bool head_only, HeadHandler on_head,
                               ChunkHandler on_chunk,
                               const std::vector<std::string>& extra_headers = {}) {
    // A flag set before the request sends nothing at all.
    if (is_cancelled(options.cancel)) return std::unexpected(cancelled_error(FailedAt::request));
    begin(url, head_only, std::move(on_head), std::move(on_chunk), extra_headers);
    return end(curl_easy_perform(handle));
  }
};

// Records the final answer's head and asks the caller whether to read its body.
bool Client::State::Transfer::finish_head(long status) {
  head_done = true;
  response.status = status;
  curl_off_t length = -1;
  curl_easy_getinfo(state->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) response.content_length = static_cast<std::uint64_t>(length);
  if (on_head(response)) return true;
  stopped_at_head = true;
  return false;
}

struct Share::State {
  CURLSH* handle = nullptr;
  ~State() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

Result<Share> Share::create() {
  initialise_curl_once();
  auto state = std::make_unique<State>();
  state->handle = curl_share_init();
  if (state->handle == nullptr) return fail("could not create an HTTP handle");
  // One thread uses a Share, so it needs no locks.
  for (const curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const CURLSHcode set = curl_share_setopt(state->handle, CURLSHOPT_SHARE, data);
        set != CURLSHE_OK) {
      return fail(curl_share_strerror(set));
    }
  }
  return Share(std::move(state));
}

Share::Share(std::unique_ptr<State> state) : state_(std::move(state)) {}
Share::Share(Share&&) noexcept = default;
Share& Share::operator=(Share&&) noexcept = default;
Share::~Share() = default;

Result<Client> Client::create(ClientOptions options) {
  initialise_curl_once();
  auto state = std::make_unique<State>();
  state->options = options;
  state->handle = curl_easy_init();
  if (state->handle == nullptr) return fail("could not create an HTTP handle");
  CURL* handle = state->handle;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, state->error_buffer);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // 64 KiB reads: few calls into TLS and into the receiver per megabyte, while each block is
  // still in the processor's cache when the receiver hashes it and writes it out (larger blocks
  // measured slower for the client download, as they did for the unpacking).
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  // libcurl counts the TLS handshake as part of connecting, so a handshake that never completes
  // ends here too.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, maximum_redirects);
  // HTTPS only, whatever the options say: a redirect to plain http would walk around the
  // certificate checks.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!state->options.ca_bundle.empty()) {
    // Only the named certificates are trusted, not the system's as well.
    curl_easy_setopt(handle, CURLOPT_CAINFO, state->options.ca_bundle.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  if (options.stall_time.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(
        handle, CURLOPT_LOW_SPEED_TIME,
        std::max(
            1L, static_cast<long>(
                    std::chrono::duration_cast<std::chrono::seconds>(options.stall_time).count())));
  }
  if (options.cancel != nullptr) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &State::on_transfer_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, options.cancel);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  if (options.share != nullptr)
    curl_easy_setopt(handle, CURLOPT_SHARE, options.share->state_->handle);
  // An empty text offers every coding this libcurl decodes (gzip, deflate, and more when built in).
  if (options.accept_compressed) curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &State::on_header_line);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &State::on_body);
  return Client(std::move(state));
}

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void Client::add_header(std::string header) {
  state_->headers = curl_slist_append(state_->headers, header.c_str());
  curl_easy_setopt(state_->handle, CURLOPT_HTTPHEADER, state_->headers);
}

const CancelFlag* Client::cancel_flag() const {
  return state_->options.cancel;
}

HttpResult<Response> Client::get(const std::string& url) {
  const std::uint64_t limit = state_->options.max_body_bytes;
  std::string body;
  bool too_large = false;
  // The announced length is judged at the head and the running count at every chunk, so that an
  // answer over the limit is never held whole, whether or not it announces its size.
  const HeadHandler on_head = [&](const Response& head) {
    if (!is_success(head.status)) return false;
    too_large = limit != 0 && head.content_length && *head.content_length > limit;
    return !too_large;
  };
  const ChunkHandler on_chunk = [&](std::string_view chunk) {
    too_large = limit != 0 && chunk.size() > limit - body.size();
    if (too_large) return false;
    body.append(chunk);
    return true;
  };
  HttpResult<Response> response = state_->perform(url, false, on_head, on_chunk);
  if (too_large) {
    return std::unexpected(
        RequestError{.at = FailedAt::body,
                     .message = "the body is larger than " + std::to_string(limit) + " bytes",
                     .too_large = true});
  }
  if (response && is_success(response->status)) response->body = std::move(body);
  return response;
}

HttpResult<Response> Client::head(const std::string& url) {
  const HeadHandler on_head = [](const Response&) { return true; };
  return state_->perform(url, true, on_head, nullptr);
}

HttpResult<Response> Client::get_streamed(const std::string& url, const HeadHandler& on_head,
                                          const ChunkHandler& on_chunk) {
  return state_->perform(url, false, on_head, on_chunk);
}

HttpResult<Response> Client::get_streamed(const std::string& url,
                                          const std::vector<std::string>& headers,
                                          const HeadHandler& on_head,
                                          const ChunkHandler& on_chunk) {
  return state_->perform(url, false, on_head, on_chunk, headers);
}

struct Multi::State {
  struct Running {
    Client::State* client = nullptr;
    DoneHandler on_done;
  };
  CURLM* handle = nullptr;
  std::unordered_map<CURL*, Running> running;
  bool multiplexing = false;

  ~State() {
    if (handle == nullptr) return;
    for (auto& [easy, request] : running) {
      curl_multi_remove_handle(handle, easy);
      (void)request.client->end(CURLE_ABORTED_BY_CALLBACK);
    }
    curl_multi_cleanup(handle);
  }
};

Result<Multi> Multi::create(long connections_per_host) {
  initialise_curl_once();
  auto state = std::make_unique<State>();
  state->handle = curl_multi_init();
  if (state->handle == nullptr) return fail("could not create an HTTP handle");
  curl_multi_setopt(state->handle, CURLMOPT_MAX_HOST_CONNECTIONS, connections_per_host);
  curl_multi_setopt(state->handle, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  return Multi(std::move(state));
}

Multi::Multi(std::unique_ptr<State> state) : state_(std::move(state)) {}
Multi::Multi(Multi&&) noexcept = default;
Multi& Multi::operator=(Multi&&) noexcept = default;
Multi::~Multi() = default;

void Multi::start(Client& client, const std::string& url, const std::vector<std::string>& headers,
                  HeadHandler on_head, ChunkHandler on_chunk, DoneHandler on_done) {
  Client::State& request = *client.state_;
  request.begin(url, false, std::move(on_head), std::move(on_chunk), headers);
  // Wait for a connection that may carry several streams rather than open another at once, so
  // that a host offering HTTP/2 serves every transfer over one connection.
  curl_easy_setopt(request.handle, CURLOPT_PIPEWAIT, 1L);
  if (const CURLMcode added = curl_multi_add_handle(state_->handle, request.handle);
      added != CURLM_OK) {
    const CURLcode code = CURLE_OUT_OF_MEMORY;
    std::snprintf(request.error_buffer, sizeof request.error_buffer, "%s",
                  curl_multi_strerror(added));
    on_done(request.end(code));
    return;
  }
  state_->running.emplace(request.handle, State::Running{&request, std::move(on_done)});
}

void Multi::stop(Client& client) {
  const auto found = state_->running.find(client.state_->handle);
  if (found == state_->running.end()) return;
  curl_multi_remove_handle(state_->handle, found->first);
  (void)found->second.client->end(CURLE_ABORTED_BY_CALLBACK);
  state_->running.erase(found);
}

void Multi::wait(std::chrono::milliseconds timeout) {
  curl_multi_poll(state_->handle, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
  int still_running = 0;
  curl_multi_perform(state_->handle, &still_running);
  // Every ended transfer is collected before any handler runs, since a handler may start or stop
  // others.
  std::vector<std::pair<CURL*, CURLcode>> ended;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(state_->handle, &left)) {
    if (message->msg == CURLMSG_DONE)
      ended.emplace_back(message->easy_handle, message->data.result);
  }
  for (const auto& [easy, code] : ended) {
    const auto found = state_->running.find(easy);
    if (found == state_->running.end()) continue;
    State::Running request = std::move(found->second);
    state_->running.erase(found);
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (version >= CURL_HTTP_VERSION_2_0) state_->multiplexing = true;
    curl_multi_remove_handle(state_->handle, easy);
    request.on_done(request.client->end(code));
  }
}

std::size_t Multi::running() const {
  return state_->running.size();
}

bool Multi::multiplexing() const {
  return state_->multiplexing;
}

std::optional<std::int64_t> parse_http_date(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const time_t seconds = curl_getdate(text.c_str(), nullptr);
  if (seconds == -1) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

Result<std::string> parse_url(std::string_view address) {
  CURLU* url = curl_url();
  if (url == nullptr) return fail("out of memory");
  const std::string text(address);
  CURLUcode code = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_URLENCODE);
  if (code != CURLUE_OK) {
    curl_url_cleanup(url);
    return fail(curl_url_strerror(code));
  }
  char* parsed = nullptr;
  code = curl_url_get(url, CURLUPART_URL, &parsed, 0);
  curl_url_cleanup(url);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  std::string result = parsed;
  curl_free(parsed);
  return result;
}

}  // namespace skarnwold::http
