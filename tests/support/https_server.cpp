/*
 * Runs a TLS server inside the test process, with certificates made by the openssl program.
 * Construction goes from certificate files in a temporary folder to a server loaded from them, a
 * bound port and a thread that listens, and it returns once the server reports that it is running.
 * Handlers come in through routes(), directly or by way of serve() and serve_generated(). The
 * mutex, flag and condition variable in the state let destruction cut short a handler waiting in
 * stall() before the listening thread is joined.
 */
#include "https_server.h"

#include <algorithm>
#include <memory>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace skarnwold::testing {
namespace fs = std::filesystem;

namespace {

// A non-zero exit becomes an exception carrying openssl's error output, so a failed step ends the
// set-up instead of leaving the next one without its input file.
void openssl(const std::vector<std::string>& arguments) {
  ProgramRun run = run_program("/usr/bin/openssl", arguments);
  if (run.exit_code != 0) throw std::runtime_error("openssl failed: " + run.err);
}

// A CA and a server certificate signed by it, made afresh: for localhost and 127.0.0.1 unless
// asked for a bad one.
void make_certificates(const fs::path& folder, HttpsServer::Certificate certificate) {
  const std::string ca_key = (folder / "ca.key").string();
  const std::string ca_cert = (folder / "ca.pem").string();
  const std::string key = (folder / "server.key").string();
  const std::string request = (folder / "server.csr").string();
  const std::string cert = (folder / "server.pem").string();
  const std::string extensions = (folder / "server.ext").string();
  // -nodes leaves the key without a passphrase, so neither the signing below nor the server has to
  // ask for one.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", ca_key, "-out", ca_cert, "-days", "2", "-subj", "/CN=Skarnwold Test CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  // An expired certificate still names localhost, so that its dates are the only thing wrong with
  // it.
  const bool other_host = certificate == HttpsServer::Certificate::other_host;
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           key, "-out", request, "-subj", other_host ? "/CN=elsewhere.test" : "/CN=localhost"});
  // Both ways of signing use this text: x509 reads it as its extension file, ca as the [server]
  // section of its configuration.
  const std::string usage =
      "basicConstraints=CA:FALSE\n"
      "keyUsage=critical,digitalSignature\n"
      "extendedKeyUsage=serverAuth\n"
      "subjectAltName=" +
      std::string(other_host ? "DNS:elsewhere.test" : "DNS:localhost,IP:127.0.0.1") + "\n";
  if (certificate != HttpsServer::Certificate::expired) {
    write_text(extensions, usage);
    openssl({"x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", extensions});
    return;
  }
  // "x509 -req" only counts days from now; "ca" takes any start and end date.
  const std::string configuration = (folder / "ca.cnf").string();
  // ca keeps its records in files that must exist beforehand: a database, empty at first, and the
  // next serial number.
  write_text(folder / "index.txt", "");
  write_text(folder / "serial", "01\n");
  write_text(configuration,
             "[ca]\ndefault_ca = test\n"
             "[test]\ndatabase = " +
                 (folder / "index.txt").string() + "\nnew_certs_dir = " + folder.string() +
                 "\nserial = " + (folder / "serial").string() +
                 "\ndefault_md = sha256\npolicy = any\n"
                 "x509_extensions = server\n"
                 "[any]\ncommonName = supplied\n"
                 "[server]\n" +
                 usage);
  // -batch signs without asking for confirmation. The validity is the single day from 1 to 2
  // January 2020.
  openssl({"ca", "-batch", "-notext", "-config", configuration, "-cert", ca_cert, "-keyfile",
           ca_key, "-in", request, "-out", cert, "-startdate", "20200101000000Z", "-enddate",
           "20200102000000Z"});
}

}  // namespace

// ca_file is built from folder, so folder must stay declared above it. Members are destroyed in
// reverse order, which removes the folder last, after the server that was loaded from it.
struct HttpsServer::State {
  TempDir folder;
  fs::path ca_file = folder / "ca.pem";
  std::unique_ptr<httplib::SSLServer> server;
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
};

HttpsServer::HttpsServer(Certificate certificate) : state_(std::make_unique<State>()) {
  make_certificates(state_->folder.path(), certificate);
  state_->server = std::make_unique<httplib::SSLServer>((state_->folder / "server.pem").c_str(),
                                                        (state_->folder / "server.key").c_str());
  if (!state_->server->is_valid()) throw std::runtime_error("cannot set up the HTTPS server");
  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("cannot bind the HTTPS server");
  // The thread holds a plain pointer to the server; it stays good because the destructor joins the
  // thread before the state is freed.
  state_->thread = std::thread([server = state_->server.get()] { server->listen_after_bind(); });
  // stop() only reaches a server that has begun listening; one stopped earlier would never end.
  while (!state_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
  {
    // Setting the flag under the mutex keeps a handler in stall() from checking it, missing the
    // notification and then sleeping for its full duration.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopping_changed.notify_all();
  state_->server->stop();
  state_->thread.join();
}

httplib::Server& HttpsServer::routes() {
  return *state_->server;
}

std::string HttpsServer::base_url() const {
  return "https://localhost:" + std::to_string(state_->port) + "/";
}

const fs::path& HttpsServer::ca_file() const {
  return state_->ca_file;
}

std::map<std::string, std::string> HttpsServer::environment(
    std::map<std::string, std::string> extra) const {
  // emplace leaves a name that is already there alone, so a value the test passes in `extra` wins
  // over the defaults here.
  extra.emplace("SKARNWOLD_CA_BUNDLE", state_->ca_file.string());
  extra.emplace("SKARNWOLD_PATCH_BASE_URL", base_url());
  // Downloads that fail for a reason worth another try are tried again; tests need not wait a
  // player's second between the tries.
  extra.emplace("SKARNWOLD_DOWNLOAD_RETRY_DELAY_MS", "20");
  return extra;
}

void HttpsServer::apply_to_this_process() const {
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

void HttpsServer::serve_generated(const std::string& path, std::uint64_t size, bool announce_length,
                                  std::string start) {
  // The bytes from `offset` on, at most 1 MiB at a time: the start, then blanks.
  auto piece_at = [size, start](std::uint64_t offset) {
    // With a size of 1.5 MiB, offset 0 gives 1048576 bytes and offset 1048576 the remaining
    // 524288. resize() below pads a short piece with blanks and also cuts a `start` that is longer
    // than the piece.
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 1024 * 1024));
    std::string piece = offset < start.size() ? start.substr(offset) : std::string();
    piece.resize(length, ' ');
    return piece;
  };
  routes().Get(path, [size, announce_length, piece_at](const httplib::Request&,
                                                       httplib::Response& response) {
    if (announce_length) {
      response.set_content_provider(
          static_cast<std::size_t>(size), "application/json",
          [piece_at](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            const std::string piece = piece_at(offset);
            return sink.write(piece.data(), piece.size());
          });
      return;
    }
    // A chunked provider is not told how far it got, so it keeps count itself.
    auto sent = std::make_shared<std::uint64_t>(0);
    // The count is made anew for each request, and the shared pointer keeps it common to all
    // copies of this provider. A size of 0 ends the answer on the first call.
    response.set_chunked_content_provider(
        "application/json", [size, piece_at, sent](std::size_t, httplib::DataSink& sink) {
          if (*sent >= size) {
            sink.done();
            return true;
          }
          const std::string piece = piece_at(*sent);
          *sent += piece.size();
          return sink.write(piece.data(), piece.size());
        });
  });
}

void HttpsServer::serve(const std::string& path, std::string content,
                        const std::string& content_type) {
  // Routes are regular expressions: match the path literally.
  std::string pattern;
  for (const char c : path) {
    // "/a.b" becomes "/a\.b", which no longer matches "/axb".
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  routes().Get(pattern, [content = std::move(content), content_type](const httplib::Request&,
                                                                     httplib::Response& response) {
    response.set_content(content, content_type);
  });
}

void HttpsServer::stall(std::chrono::milliseconds duration) {
  std::unique_lock lock(state_->mutex);
  // The predicate makes spurious wake-ups harmless and returns at once when the server is already
  // stopping.
  state_->stopping_changed.wait_for(lock, duration, [this] { return state_->stopping; });
}

}  // namespace skarnwold::testing
