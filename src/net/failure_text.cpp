/*
 * Turns typed failures into the text a player reads. The failure_kind functions reduce a request
 * error, a status or a download error to one FailureKind; failure_text fetches the sentences for
 * that kind and joins them with the subject and the technical details. player_part and
 * details_part cut such a text apart again at the same marker, so joining and splitting must keep
 * sharing that constant.
 */
#include "net/failure_text.h"

#include "base/text.h"

namespace skarnwold {
namespace {

// What happened and what to do, the first without its subject's lead or final full stop.
struct Sentences {
  std::string happened;
  std::string next;
};

// Each `happened` starts in lower case or with the host, because failure_text may put it after a
// lead. An empty one means the kind has no wording, so a new kind needs a case here or its text
// falls back to the bare details.
Sentences sentences_for(FailureKind kind, std::string_view host, long status) {
  const std::string server(host);
  // Only not_found, host_busy and refused print this, so callers with another kind can leave the
  // status at 0.
  const std::string answer = " (" + http::status_text(status) + ")";
  switch (kind) {
    case FailureKind::unreachable:
      return {server + " could not be reached", "Check your connection and press Retry."};
    case FailureKind::name_not_found:
      return {"the address of " + server + " could not be found",
              "Check your connection and press Retry; if it keeps happening, your network's "
              "name service may be down."};
    case FailureKind::certificate:
      return {server +
                  " did not prove who it is (its certificate was refused), so the launcher "
                  "will not talk to it",
              "Check that your computer's date and time are right and that no network filter "
              "stands in the way, then press Retry."};
    case FailureKind::insecure:
      return {server + " sent the launcher to an address without encryption, which it refuses",
              "Tell the server's team; press Retry once they have fixed it."};
    case FailureKind::timed_out:
      return {server + " took too long to answer",
              "Press Retry; if it keeps happening, try again later."};
    case FailureKind::stalled:
      return {"the transfer from " + server + " stopped moving",
              "Check your connection and press Retry."};
    case FailureKind::connection_lost:
      return {"the connection to " + server + " was lost",
              "Check your connection and press Retry."};
    case FailureKind::not_found:
      return {server + " does not have the file" + answer,
              "The server may be in the middle of an update; try again in a few minutes."};
    case FailureKind::host_busy:
      return {server + " is busy or having trouble" + answer,
              "Wait a few minutes and press Retry."};
    case FailureKind::refused:
      return {server + " refused the request" + answer,
              "Try again later; if it keeps happening, tell the server's team."};
    case FailureKind::disk_full:
      return {"there is not enough free space on the disk", "Free some space and press Retry."};
    case FailureKind::file_in_use:
      return {"a file the launcher must write is in use by another program",
              "Close the game and anything else using its folder, then press Retry."};
    case FailureKind::damaged:
      return {"the download arrived damaged (its checksum did not match)",
              "Press Retry; if it keeps happening, tell the server's team."};
    case FailureKind::unknown:
      break;
  }
  return {};
}

std::string with_capital(std::string text) {
  // Only ASCII a to z is raised, whatever the locale; an empty text must not be indexed.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return text;
}

}  // namespace

FailureKind failure_kind(const http::RequestError& error) {
  switch (error.kind) {
    case http::RequestErrorKind::resolve:
      return FailureKind::name_not_found;
    case http::RequestErrorKind::connect:
      return FailureKind::unreachable;
    case http::RequestErrorKind::tls:
      return FailureKind::certificate;
    case http::RequestErrorKind::insecure:
      return FailureKind::insecure;
    case http::RequestErrorKind::timeout:
      return FailureKind::timed_out;
    case http::RequestErrorKind::stalled:
      return FailureKind::stalled;
    case http::RequestErrorKind::lost:
      return FailureKind::connection_lost;
    case http::RequestErrorKind::cancelled:
    case http::RequestErrorKind::other:
      break;
  }
  return FailureKind::unknown;
}

FailureKind failure_kind_of_status(long status) {
  // The single codes must be picked out before the 4xx range below, or they would read as refused.
  // So 404 gives not_found, 429 and 503 give host_busy, 403 gives refused, and 304 gives unknown.
  if (status == 404 || status == 410) return FailureKind::not_found;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return FailureKind::host_busy;
  }
  if (status >= 400 && status <= 499) return FailureKind::refused;
  return FailureKind::unknown;
}

FailureKind failure_kind(const DownloadError& error) {
  switch (error.failure) {
    case DownloadFailure::request:
    case DownloadFailure::body:
      // The kind alone is enough, since the overload for request errors reads no other field.
      return failure_kind(http::RequestError{.kind = error.request_kind});
    case DownloadFailure::status:
      return failure_kind_of_status(error.status);
    case DownloadFailure::digest:
      return FailureKind::damaged;
    case DownloadFailure::no_space:
      return FailureKind::disk_full;
    case DownloadFailure::make_folder:
    case DownloadFailure::open_file:
    case DownloadFailure::write_file:
    case DownloadFailure::rename:
      // The step that failed does not tell why, so the kind stored in the error decides.
      return error.disk_kind;
    case DownloadFailure::cancelled:
      break;
  }
  return FailureKind::unknown;
}

std::string failure_text(FailureKind kind, const FailureSubject& subject, std::string_view details,
                         long status) {
  Sentences sentences = sentences_for(kind, subject.host, status);
  // The lead and the marker are left out as well, so the details stand as the whole text.
  if (sentences.happened.empty()) return std::string(details);
  // For timed_out with the default host, no lead gives "The patch server took too long to answer";
  // a lead "X failed" gives "X failed: the patch server took too long to answer".
  std::string text = subject.lead.empty() ? with_capital(std::move(sentences.happened))
                                          : subject.lead + ": " + sentences.happened;
  text += ". ";
  text += sentences.next;
  if (!details.empty()) {
    text += details_marker;
    text += details;
  }
  return text;
}

Error worded_failure(FailureKind kind, const FailureSubject& subject, std::string_view details,
                     long status) {
  return Error{failure_text(kind, subject, details, status), kind};
}

// Kinds not listed share the default words, so this suits only failures that are about to be
// retried.
std::string_view retry_reason(FailureKind kind) {
  switch (kind) {
    case FailureKind::unreachable:
    case FailureKind::name_not_found:
      return "Cannot reach the server";
    case FailureKind::timed_out:
      return "The server is slow to answer";
    case FailureKind::stalled:
      return "The download stalled";
    case FailureKind::host_busy:
      return "Server busy";
    default:
      return "Connection lost";
  }
}

std::string_view player_part(std::string_view text) {
  // Without a marker, find returns npos and substr takes that as everything. The result is a view
  // into `text`, which must outlive it.
  return text.substr(0, text.find(details_marker));
}

std::string_view details_part(std::string_view text) {
  const std::size_t marker = text.find(details_marker);
  // npos needs its own test here: adding the marker's 11 characters would wrap round to 10 and cut
  // into a text that has no details. Since the first marker counts, a second one inside the
  // details stays part of them.
  return marker == std::string_view::npos ? std::string_view()
                                          : text.substr(marker + details_marker.size());
}

}  // namespace skarnwold
