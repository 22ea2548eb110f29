/*
 * Turns progress figures into named JSON events and hands them to a sink. The typed helpers wrap a
 * record or build one from their arguments, its to_json overload supplies the members, and
 * emit_event makes the call, so the handling of an empty or throwing sink sits in one place.
 * Nothing is kept between calls: each event carries its figures in full.
 */
#include "records/events.h"

#include <algorithm>
#include <exception>

namespace skarnwold {
namespace {

// Callers must rule out a total of 0, which would divide by zero. 1 of 3 bytes gives 100 / 3 = 33;
// 5 of 4 gives 125, cut to 100.
std::uint8_t known_total_percent(std::uint64_t received, std::uint64_t total) {
  // received × 100 in 64 bits, as the page's figures expect; a count so large that it wraps is
  // beyond any real download.
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(received * 100 / total, 100));
}

}  // namespace

std::uint8_t setup_percent(std::string_view stage, std::uint64_t received, std::uint64_t total) {
  // A known total outranks the stage: "done" with 50 of 200 bytes gives 25, not 100.
  if (total > 0) return known_total_percent(received, total);
  return stage == "done" ? 100 : 0;
}

std::uint8_t download_percent(std::uint64_t received, std::uint64_t total) {
  return total > 0 ? known_total_percent(received, total) : 0;
}

void emit_event(const EventSink& sink, std::string_view event, const Json& payload) {
  if (!sink) return;
  try {
    sink(event, payload);
  } catch (const std::exception&) {
    // Events are fire-and-forget: a failed delivery never reaches the command.
  }
}

void emit_patch(const EventSink& sink, const PatchProgress& progress) {
  emit_event(sink, "patch-progress", Json(progress));
}

void emit_waiting(const EventSink& sink, std::string_view event, Json payload,
                  std::chrono::milliseconds wait, int attempt, std::string_view reason) {
  // The payload is this function's own copy, so the caller's stays as it was; a "stage" already in
  // it is replaced.
  payload["stage"] = "waiting";
  payload["retry_in_ms"] = wait.count();
  payload["attempt"] = attempt;
  payload["reason"] = std::string(reason);
  emit_event(sink, event, payload);
}

void emit_setup(const EventSink& sink, std::string_view step, std::string_view stage,
                std::uint64_t received, std::uint64_t total, std::string_view detail) {
  SetupProgress progress{.stage = std::string(stage),
                         .step = std::string(step),
                         .received = received,
                         .total = total,
                         .percent = setup_percent(stage, received, total),
                         .detail = std::string(detail)};
  emit_event(sink, "setup-progress", Json(progress));
}

void emit_progress(const EventSink& sink, std::string_view key, std::string_view stage,
                   std::uint64_t received, std::uint64_t total) {
  DownloadProgress progress{.key = std::string(key),
                            .stage = std::string(stage),
                            .received = received,
                            .total = total,
                            .percent = download_percent(received, total)};
  emit_event(sink, "mod-pack-progress", Json(progress));
}

}  // namespace skarnwold
