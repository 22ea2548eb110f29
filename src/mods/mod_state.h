#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "records/records.h"

// The player's mod choices, kept in "launcher.json" in the data folder, and the links that switch
// the three toggle packs on in the game folder.
namespace skarnwold {

// The state used while no valid "launcher.json" exists: every pack off, preset "medium".
ModState default_mod_state();

// The file's text: the four fields in order, two-space indent, no line end after the brace.
// Fails with the JSON writer's text.
Result<std::string> mod_state_text(const ModState& state);

// Reads the file's text strictly: an object with all four fields of their JSON types, each given
// once; other fields are ignored. Anything else yields nothing.
std::optional<ModState> parse_mod_state(std::string_view text);

// Command: the saved state, or the defaults when the file is missing or not a valid state. Fails
// with the data folder's error, or "read state: " and the system's text when the file cannot be
// read or is not UTF-8.
Result<ModState> get_mod_state();

// Command: saves the state (atomically: readers and a crash see the old or the new file), then
// applies the three toggle packs to the game folder in catalogue order, stopping at the first
// failure, and returns the state. A missing game folder applies nothing. Fails with the data or
// game folder's error, "serialize state: ", "write state: ", or apply_pack's error. The names of
// the game folder that a switched-on pack could not link, because a file of the game's own or
// another link holds them, are added to `not_linked` when it is given.
Result<ModState> set_mod_state(const ModState& state,
                               std::vector<std::string>* not_linked = nullptr);

// Switches one pack on or off in the game folder. On: a link for every top-level entry of the
// pack folder where the name is free or taken by one of this pack's links; anything else of that
// name is left alone (and its name added to `not_linked` when given). Off: removes the links of
// this pack that carry an entry's name. A missing pack folder does nothing. Fails with "read pack
// dir: " and the system's text, or "symlink LINK: " and the system's text, stopping there.
Status apply_pack(const std::filesystem::path& game_folder, const std::filesystem::path& pack,
                  bool switched_on, std::vector<std::string>* not_linked = nullptr);

// True when `path` is a symbolic link whose target (relative targets taken from the link's own
// folder) lies inside `pack`, compared component by component as written, without resolving.
bool is_symlink_to(const std::filesystem::path& path, const std::filesystem::path& pack);

}  // namespace skarnwold
