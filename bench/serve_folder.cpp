// skarnwold-bench-server FOLDER CERTIFICATE KEY
//
// Serves the files under FOLDER over HTTPS on 127.0.0.1, for the benchmark scripts. Prints the
// base address ("https://localhost:PORT/"), then serves until its standard input closes.
#include <httplib.h>

#include <iostream>
#include <string>
#include <thread>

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
  // Files are read from disk as they are asked for.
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
