// skarnwold-bench-server FOLDER
//
// Serves the files under FOLDER over HTTPS on 127.0.0.1 with a test CA made at start, for the
// benchmark scripts. Prints two lines, the base address and the CA certificate file, then serves
// until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "https_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: skarnwold-bench-server FOLDER\n";
    return 2;
  }
  skarnwold::testing::HttpsServer server;
  // Files are read from disk as they are asked for, so that a large file is not held in memory.
  if (!server.routes().set_mount_point("/", argv[1])) {
    std::cerr << "not a folder: " << argv[1] << "\n";
    return 2;
  }
  // One connection may carry every request of a run, as it would with a real patch host.
  server.routes().set_keep_alive_max_count(1'000'000);
  std::cout << server.base_url() << "\n" << server.ca_file().string() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
