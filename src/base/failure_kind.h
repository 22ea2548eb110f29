#pragma once

#include <cerrno>

// The kinds of failure a player can act on. A failure's kind is set where it happens (from the
// errno of a file operation, the HTTP client's error kind, an answer's status, a digest that does
// not match) and travels with its error, so that no caller reads it back from a text.
namespace skarnwold {

enum class FailureKind {
  unknown,          // none of those below: the technical text stands alone
  unreachable,      // no connection could be made to the host
  name_not_found,   // the host's name could not be looked up
  certificate,      // the host's certificate (or the TLS handshake) was refused
  insecure,         // the host sent the launcher to a plain-http address
  timed_out,        // the host took longer than the time limit
  stalled,          // the transfer stopped moving
  connection_lost,  // the connection was cut or reset
  not_found,        // the host answered 404 or 410
  host_busy,        // the host answered 408, 429 or 5xx
  refused,          // the host answered with another error status
  disk_full,        // the disk (or the user's quota) is full
  file_in_use,      // a file to be written is busy
  damaged,          // the body's digest is not the one expected
};

// Of a failed file operation's errno value: a full disk or quota, a busy file, or unknown.
constexpr FailureKind failure_kind_of_system_error(int error_number) {
  if (error_number == ENOSPC || error_number == EDQUOT) return FailureKind::disk_full;
  if (error_number == EBUSY || error_number == ETXTBSY) return FailureKind::file_in_use;
  return FailureKind::unknown;
}

}  // namespace skarnwold
