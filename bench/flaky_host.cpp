// skarnwold-flaky-host FILE BYTES_PER_SECOND CUT_AT
//
// A patch host behind a player's link, for bench/resume_download.sh: serves FILE over HTTPS on
// 127.0.0.1 (with a test CA made at start) at "/patch/client/skarnwold-client-v1.1.zip", with an
// ETag and byte ranges, at most BYTES_PER_SECOND per connection, and cuts the connection once when
// the body reaches CUT_AT. Prints the base address and the CA file on two lines, serves until its
// standard input closes, then prints the body bytes it sent.
#include <cstdlib>
#include <iostream>
#include <string>

#include "https_server.h"
#include "resumable_body.h"
#include "test_support.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: skarnwold-flaky-host FILE BYTES_PER_SECOND CUT_AT\n";
    return 2;
  }
  auto body = std::make_shared<skarnwold::testing::ResumableBody>();
  body->content = skarnwold::testing::read_text(argv[1]);
  body->bytes_per_second = std::strtoull(argv[2], nullptr, 10);
  body->cut_at = std::strtoull(argv[3], nullptr, 10);
  skarnwold::testing::HttpsServer server;
  skarnwold::testing::serve_resumable(server, "/patch/client/skarnwold-client-v1.1.zip", body);
  std::cout << server.base_url() << "\n" << server.ca_file().string() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  std::cout << body->bytes_sent << std::endl;
  return 0;
}
