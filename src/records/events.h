#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "records/records.h"

namespace skarnwold {

// Where a command's progress events go: the window broadcasts them to the page, the command-line
// runner prints them, tests collect them. The sink may be called from any thread at any time, and
// must be safe for that. A sink that cannot deliver drops the event: commands never learn of it.
using EventSink = std::function<void(std::string_view event, const Json& payload)>;

// Percent for "setup-progress": received × 100 ÷ total (truncated, at most 100) when the total is
// known, otherwise 100 for the stage "done" and 0 for any other stage.
std::uint8_t setup_percent(std::string_view stage, std::uint64_t received, std::uint64_t total);

// Percent for "mod-pack-progress": as setup_percent, but 0 whenever the total is unknown.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t total);

// Sends "patch-progress" with the record as payload.
void emit_patch(const EventSink& sink, const PatchProgress& progress);

// Sends "setup-progress" built from the arguments.
void emit_setup(const EventSink& sink, std::string_view step, std::string_view stage,
                std::uint64_t received, std::uint64_t total, std::string_view detail);

// Sends "mod-pack-progress" built from the arguments.
void emit_progress(const EventSink& sink, std::string_view key, std::string_view stage,
                   std::uint64_t received, std::uint64_t total);

// Sends "setup-progress" or "mod-pack-progress" (`event`) with `payload`, an ordinary payload of
// that event, turned into the stage "waiting" of a download that retries: the members
// "retry_in_ms", "attempt" (the one that comes next) and "reason" (a few words for the player).
void emit_waiting(const EventSink& sink, std::string_view event, Json payload,
                  std::chrono::milliseconds wait, int attempt, std::string_view reason);

// Sends any event; a sink that is empty or fails is ignored.
void emit_event(const EventSink& sink, std::string_view event, const Json& payload);

}  // namespace skarnwold
