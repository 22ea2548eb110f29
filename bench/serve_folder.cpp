// skarnwold-bench-server FOLDER CERTIFICATE KEY
//
// Serves the files under FOLDER over HTTPS on 127.0.0.1, for the benchmark scripts. Prints the
// base address ("https://localhost:PORT/"), then serves until its standard input closes.
//
// As an operator's nginx does with `gzip_static on`, a request for FILE that accepts gzip is
// answered with the bytes of FILE.gz, when that lies beside it, and "Content-Encoding: gzip":
// compressed once when the host was published, not at every request.
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace {

// The bytes of FOLDER + PATH + ".gz", or nothing when the request does not accept gzip, names a
// path that climbs out of the folder, or no such file is there.
std::shared_ptr<std::string> precompressed(const std::string& folder,
                                           const httplib::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return nullptr;
  if (request.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) return nullptr;
  if (request.path.empty() || request.path.front() != '/' ||
      request.path.find("..") != std::string::npos) {
    return nullptr;
  }
  std::ifstream file(folder + request.path + ".gz", std::ios::binary);
  if (!file) return nullptr;
  return std::make_shared<std::string>(std::istreambuf_iterator<char>(file),
                                       std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: skarnwold-bench-server FOLDER CERTIFICATE KEY\n";
    return 2;
  }
  httplib::SSLServer server(argv[2], argv[3]);
  if (!server.is_valid()) {
    std::cerr << "cannot use the certificate or key\n";
    return 2;
  }
  // Without this, a small answer written as head and body waits for the client's delayed
  // acknowledgement, and every request would cost some 40 ms whoever the client is.
  server.set_tcp_nodelay(true);
  // One connection may carry every request of a run, as it would with a real patch host.
  server.set_keep_alive_max_count(1'000'000);
  const std::string folder = argv[1];
  server.set_pre_routing_handler(
      [folder](const httplib::Request& request, httplib::Response& response) {
        const std::shared_ptr<std::string> body = precompressed(folder, request);
        if (!body) return httplib::Server::HandlerResponse::Unhandled;
        const bool json = request.path.ends_with(".json");
        response.set_header("Content-Encoding", "gzip");
        response.set_header("Vary", "Accept-Encoding");
        // A body of known length through a provider goes out as it is: the server compresses only
        // bodies set whole or sent in chunks, and this one is compressed already.
        response.set_content_provider(
            body->size(), json ? "application/json" : "application/octet-stream",
            [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              return sink.write(body->data() + offset, std::min(length, body->size() - offset));
            });
        return httplib::Server::HandlerResponse::Handled;
      });
  // Other files are read from disk as they are asked for.
  if (!server.set_mount_point("/", argv[1])) {
    std::cerr << "not a folder: " << argv[1] << "\n";
    return 2;
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "cannot bind\n";
    return 2;
  }
  std::thread serving([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  std::cout << "https://localhost:" << port << "/" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server.stop();
  serving.join();
  return 0;
}
