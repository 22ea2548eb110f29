// skarnwold-latency-proxy TARGET_PORT DELAY_MS [DOWN_MBIT]
//
// A TCP proxy on 127.0.0.1 for the benchmark scripts: forwards every connection to 127.0.0.1 at
// TARGET_PORT and holds each piece of data DELAY_MS milliseconds in each direction before passing
// it on, so that a round trip through it costs twice DELAY_MS more, as on a distant link. The
// bandwidth stays that of loopback, unless DOWN_MBIT gives the link's downstream rate in megabits
// a second: every connection's data towards the client then shares it, as on a player's line.
// Prints the port it listens on, then serves until its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One direction of one connection: a reader that stamps each piece with the moment it may leave,
// and a writer that sends it then. An empty piece stands for the end of the stream.
struct Direction {
  struct Piece {
    Clock::time_point due;
    std::string data;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> queue;
  std::size_t queued_bytes = 0;
  bool failed = false;
  // Whether this direction goes through the shared downstream link.
  bool downstream = false;
};

// The shared downstream link: its rate (0: unlimited) and when it is free again.
struct Link {
  std::mutex mutex;
  double bytes_per_second = 0;
  Clock::time_point free_at{};
};
Link shared_link;

// A direction holds at most this much before its reader waits, so that a slow link pushes back on
// the sender as TCP would.
constexpr std::size_t most_queued = 16 * 1024 * 1024;

// Waits until the link has carried `size` bytes after what it carries already.
void cross_link(std::size_t size) {
  Clock::time_point done;
  {
    std::lock_guard lock(shared_link.mutex);
    const Clock::time_point start = std::max(Clock::now(), shared_link.free_at);
    shared_link.free_at =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(size) / shared_link.bytes_per_second));
    done = shared_link.free_at;
  }
  std::this_thread::sleep_until(done);
}

void set_no_delay(int socket) {
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void read_side(int from, Direction& direction, std::chrono::milliseconds delay) {
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    {
      std::unique_lock lock(direction.mutex);
      direction.changed.wait(
          lock, [&] { return direction.queued_bytes < most_queued || direction.failed; });
    }
    const ssize_t count = ::read(from, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    std::lock_guard lock(direction.mutex);
    if (count <= 0 || direction.failed) {
      direction.queue.push_back({Clock::now() + delay, {}});
      direction.changed.notify_all();
      return;
    }
    direction.queue.push_back(
        {Clock::now() + delay, std::string(buffer.data(), static_cast<std::size_t>(count))});
    direction.queued_bytes += static_cast<std::size_t>(count);
    direction.changed.notify_all();
  }
}

void write_side(int to, int from, Direction& direction) {
  for (;;) {
    Direction::Piece piece;
    {
      std::unique_lock lock(direction.mutex);
      direction.changed.wait(lock, [&] { return !direction.queue.empty(); });
      piece = std::move(direction.queue.front());
      direction.queue.pop_front();
      direction.queued_bytes -= piece.data.size();
      direction.changed.notify_all();
    }
    std::this_thread::sleep_until(piece.due);
    if (direction.downstream && shared_link.bytes_per_second > 0 && !piece.data.empty()) {
      cross_link(piece.data.size());
    }
    if (piece.data.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    std::size_t sent = 0;
    while (sent < piece.data.size()) {
      const ssize_t count =
          ::send(to, piece.data.data() + sent, piece.data.size() - sent, MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        // The other end is gone: stop reading this direction too, and drain what is queued.
        {
          std::lock_guard lock(direction.mutex);
          direction.failed = true;
        }
        ::shutdown(from, SHUT_RD);
        for (;;) {
          std::unique_lock lock(direction.mutex);
          direction.changed.wait(lock, [&] { return !direction.queue.empty(); });
          const bool end = direction.queue.front().data.empty();
          direction.queue.pop_front();
          if (end) return;
        }
      }
      sent += static_cast<std::size_t>(count);
    }
  }
}

void relay(int client, int target_port, std::chrono::milliseconds delay) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(target_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  set_no_delay(client);
  set_no_delay(server);
  Direction up;
  Direction down;
  down.downstream = true;
  std::thread up_reader(read_side, client, std::ref(up), delay);
  std::thread up_writer(write_side, server, client, std::ref(up));
  std::thread down_reader(read_side, server, std::ref(down), delay);
  write_side(client, server, down);
  down_reader.join();
  up_writer.join();
  up_reader.join();
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: skarnwold-latency-proxy TARGET_PORT DELAY_MS [DOWN_MBIT]\n";
    return 2;
  }
  if (argc == 4) shared_link.bytes_per_second = std::atof(argv[3]) * 1e6 / 8;
  const int target_port = std::atoi(argv[1]);
  const std::chrono::milliseconds delay(std::atoi(argv[2]));
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::cerr << "cannot listen\n";
    return 2;
  }
  std::cout << ntohs(address.sin_port) << std::endl;
  // Connections are served until standard input closes; their threads end with them.
  std::thread accepting([listener, target_port, delay] {
    for (;;) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(relay, client, target_port, delay).detach();
    }
  });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  accepting.join();
  return 0;
}
