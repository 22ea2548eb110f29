#pragma once

// Which addresses and messages belong to the launcher's own page. The window shows one page from
// its own scheme and lets nothing else reach the bridge; these are the rules it applies, apart from
// any window system.
#include <string>
#include <string_view>

namespace skarnwold {

// True for the page's own origin, "skarnwold://app", followed by the end, a path, a query or a
// fragment; a host such as "skarnwold://app.example" is someone else's.
bool is_own_address(std::string_view uri);

// True for an http or https address, which opens in the player's browser when clicked.
bool is_web_address(std::string_view uri);

// A random text of 32 hexadecimal digits from the kernel's generator; the program ends when the
// kernel gives no randomness, since the bridge cannot be guarded without it.
std::string random_token();

// Every frame of the view sees the message channel `channel`, and a message carries no word of the
// frame that sent it. The interface script runs in the top frame only; this part of it makes the
// channel put `token` before every message, so that the window can tell the top frame's messages
// from those of a frame with an origin of its own, which cannot reach the top frame's script.
std::string frame_guard_script(std::string_view channel, const std::string& token);

}  // namespace skarnwold
