// One launcher per data folder, on Linux: a lock file and a Unix socket in the folder. The first
// launcher holds the lock for as long as it runs and answers on the socket; a later one that finds
// the lock held connects, asks "present", waits for "ok" and ends.
//
// The socket is named through /proc/self/fd/N/, the open data folder, so that a data folder of any
// length fits in a socket address (108 bytes).
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/file_descriptor.h"
#include "base/folder_lock.h"
#include "base/text.h"
#include "shell/platform.h"

namespace skarnwold {
namespace {

using namespace std::chrono_literals;

constexpr const char* lock_file_name = ".launcher.lock";
constexpr const char* socket_file_name = "launcher.socket";
constexpr std::string_view request = "present\n";
constexpr std::string_view answer = "ok\n";
// How long a later launcher keeps trying: the first one may be between taking its lock and
// listening, or busy building its window before its event loop answers.
constexpr auto answer_timeout = 20s;

// The socket's address through the open folder (see the file's comment).
sockaddr_un socket_address(const FileDescriptor& folder) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + socket_file_name;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

SystemResult<FileDescriptor> new_socket() {
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return std::unexpected(errno);
  return FileDescriptor(descriptor);
}

// Asks the launcher listening on the folder's socket to show its window: true once it said "ok".
bool ask_to_present(const FileDescriptor& folder, std::chrono::steady_clock::time_point deadline) {
  SystemResult<FileDescriptor> connection = new_socket();
  if (!connection) return false;
  const sockaddr_un address = socket_address(folder);
  // A local socket connects at once or not at all; an interrupted attempt counts as not at all (the
  // caller asks again until its deadline).
  if (::connect(connection->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    return false;
  }
  if (::send(connection->get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string heard;
  while (heard.size() < answer.size()) {
    char buffer[16];
    SystemResult<std::size_t> got = connection->read_some_until(buffer, deadline);
    if (!got || *got == 0) break;
    heard.append(buffer, *got);
  }
  return heard == answer;
}

// One later launcher's connection, read without ever blocking the window's thread.
struct Caller {
  FileDescriptor connection;
  std::string heard;
  std::function<void()> present;
};

gboolean on_caller(gint descriptor, GIOCondition, gpointer data) {
  auto* caller = static_cast<Caller*>(data);
  char buffer[64];
  const ssize_t got = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (got > 0) caller->heard.append(buffer, static_cast<std::size_t>(got));
  if (got > 0 && caller->heard.size() < request.size()) return G_SOURCE_CONTINUE;
  if (caller->heard == request) {
    caller->present();
    (void)::send(descriptor, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Anything else, or the end of the connection, is dropped.
  return G_SOURCE_REMOVE;
}

}  // namespace

struct LauncherInstance::State {
  FileDescriptor folder;
  std::optional<FolderLock> lock;
  FileDescriptor listener;
  std::function<void()> present;
  guint source = 0;
};

LauncherInstance::LauncherInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
LauncherInstance::LauncherInstance(LauncherInstance&&) noexcept = default;
LauncherInstance& LauncherInstance::operator=(LauncherInstance&&) noexcept = default;
LauncherInstance::~LauncherInstance() {
  if (state_) release();
}

Result<std::optional<LauncherInstance>> LauncherInstance::claim(
    const std::filesystem::path& folder) {
  SystemResult<FileDescriptor> opened = FileDescriptor::open(folder, O_PATH | O_DIRECTORY);
  if (!opened) return fail("open data folder: " + system_error_text(opened.error()));
  const auto deadline = std::chrono::steady_clock::now() + answer_timeout;
  while (true) {
    SystemResult<FolderLock> lock =
        FolderLock::acquire_file(folder / lock_file_name, FolderLock::Wait::never);
    if (lock) {
      auto state =
          std::make_unique<State>(State{.folder = std::move(*opened), .lock = std::move(*lock)});
      // The lock is ours, so a socket left at the name is a dead launcher's.
      (void)::unlinkat(state->folder.get(), socket_file_name, 0);
      SystemResult<FileDescriptor> listener = new_socket();
      if (!listener) return fail("launcher socket: " + system_error_text(listener.error()));
      const sockaddr_un address = socket_address(state->folder);
      if (::bind(listener->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
              0 ||
          ::listen(listener->get(), 8) != 0) {
        return fail("launcher socket: " + system_error_text(errno));
      }
      state->listener = std::move(*listener);
      return std::optional<LauncherInstance>(LauncherInstance(std::move(state)));
    }
    if (lock.error() != EWOULDBLOCK) {
      return fail("lock data folder: " + system_error_text(lock.error()));
    }
    if (ask_to_present(*opened, deadline)) return std::optional<LauncherInstance>();
    if (std::chrono::steady_clock::now() > deadline) {
      return fail("another launcher uses this data folder and does not answer");
    }
    // The holder is starting (not listening yet) or ending (lock about to be free): try again.
    std::this_thread::sleep_for(50ms);
  }
}

void LauncherInstance::serve(std::function<void()> present) {
  State* state = state_.get();
  state->present = std::move(present);
  state->source = g_unix_fd_add(
      state->listener.get(), G_IO_IN,
      [](gint listener, GIOCondition, gpointer data) -> gboolean {
        auto* serving = static_cast<State*>(data);
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) return G_SOURCE_CONTINUE;
        // Only the same user's launchers may ask.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::getuid()) {
          ::close(connection);
          return G_SOURCE_CONTINUE;
        }
        auto* caller =
            new Caller{.connection = FileDescriptor(connection), .present = serving->present};
        g_unix_fd_add_full(G_PRIORITY_DEFAULT, connection,
                           static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_caller,
                           caller, [](gpointer done) { delete static_cast<Caller*>(done); });
        return G_SOURCE_CONTINUE;
      },
      state);
}

void LauncherInstance::release() {
  State* state = state_.get();
  if (state->source != 0) {
    g_source_remove(state->source);
    state->source = 0;
  }
  if (state->listener.is_open()) {
    (void)::unlinkat(state->folder.get(), socket_file_name, 0);
    state->listener = FileDescriptor();
  }
  state->lock.reset();
}

}  // namespace skarnwold
