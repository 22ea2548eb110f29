#include "mods/mod_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "mods/mod_packs.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// The path's components as written, without "." and empty ones, so that "a//b/./c" and "a/b/c"
// compare equal while ".." keeps its place.
std::vector<std::string> written_components(const fs::path& path) {
  std::vector<std::string> components;
  for (const fs::path& component : path) {
    const std::string& text = component.native();
    if (text.empty() || text == ".") continue;
    components.push_back(text);
  }
  return components;
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  if (path.is_absolute() != prefix.is_absolute()) return false;
  const std::vector<std::string> whole = written_components(path);
  const std::vector<std::string> start = written_components(prefix);
  if (start.size() > whole.size()) return false;
  for (size_t index = 0; index < start.size(); ++index) {
    if (whole[index] != start[index]) return false;
  }
  return true;
}

// True when something, even a dangling link, is at the path.
bool entry_present(const fs::path& path) {
  struct stat details;
  return ::lstat(path.c_str(), &details) == 0;
}

}  // namespace

ModState default_mod_state() {
  return ModState{
      .old_models = false, .classic_spells = false, .takp_icons = false, .perf_preset = "medium"};
}

Result<std::string> mod_state_text(const ModState& state) {
  try {
    return Json(state).dump(2);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

std::optional<ModState> parse_mod_state(std::string_view text) {
  Result<Json> json = parse_json_unique_members(text);
  if (!json) return std::nullopt;
  Result<ModState> state = mod_state_from_json(*json);
  if (!state) return std::nullopt;
  return *state;
}

Result<ModState> get_mod_state() {
  const fs::path folder = TRY(data_dir());
  const fs::path file = folder / mod_state_file_name;
  if (!path_exists(file)) return default_mod_state();
  Result<std::string> text = read_file(file);
  if (!text) return fail("read state: ", text.error());
  if (!is_valid_utf8(*text)) return fail("read state: the file is not valid UTF-8 text");
  return parse_mod_state(*text).value_or(default_mod_state());
}

namespace {

// Removes the temporary files of saves that were killed before their rename
// (".launcher.json.123.tmp"). Called with the game folder's lock held, which every save takes, so
// none of them belongs to a save still running.
void remove_stale_state_files(const fs::path& data) {
  // Appended, not "." + a temporary string, which GCC 12 misreads at -O2 (-Wrestrict).
  std::string prefix = ".";
  prefix += mod_state_file_name;
  prefix += ".";
  std::error_code error;
  for (fs::directory_iterator entries(data, error); !error && entries != fs::directory_iterator();
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) ::unlink(entries->path().c_str());
  }
}

}  // namespace

Result<ModState> set_mod_state(const ModState& state, std::vector<std::string>* not_linked) {
  const fs::path folder = TRY(data_dir());
  // Two saves at once would leave the state file and the links disagreeing; a patch or a pack
  // writing the game folder waits as well.
  const FolderLock lock = TRY(lock_game_folder());
  remove_stale_state_files(folder);
  Result<std::string> text = mod_state_text(state);
  if (!text) return fail("serialize state: ", text.error());
  if (Status written = write_file_atomically(folder / mod_state_file_name, *text); !written) {
    return fail("write state: ", written.error());
  }
  const fs::path game_folder = TRY(eq_dir());
  // The choices are saved; they take effect on the first save after the game is installed.
  if (!path_exists(game_folder)) return state;
  const bool switches[] = {state.old_models, state.classic_spells, state.takp_icons};
  for (size_t index = 0; index < std::size(switches); ++index) {
    const fs::path pack = pack_folder(game_folder, mod_pack_catalogue()[index].key);
    TRY_STATUS(apply_pack(game_folder, pack, switches[index], not_linked));
  }
  return state;
}

Status apply_pack(const fs::path& game_folder, const fs::path& pack, bool switched_on,
                  std::vector<std::string>* not_linked) {
  if (!path_exists(pack)) return {};
  std::error_code error;
  fs::directory_iterator entries(pack, error);
  if (error) return fail("read pack dir: " + error.message());
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    // A listing that breaks off mid-way ends the walk; the next save visits the rest.
    if (error) break;
    const fs::path name = entries->path().filename();
    if (name.empty()) continue;
    const fs::path source = entries->path();
    const fs::path link = game_folder / name;
    if (switched_on) {
      if (entry_present(link)) {
        if (!is_symlink_to(link, pack)) {
          // The game's own file, or someone else's link: the player hears which names stay theirs.
          if (not_linked != nullptr) not_linked->push_back(path_text(name));
          continue;
        }
        std::error_code ignored;
        fs::remove(link, ignored);
      }
      std::error_code link_error;
      fs::create_symlink(source, link, link_error);
      if (link_error) return fail("symlink " + path_text(link) + ": " + link_error.message());
    } else if (is_symlink_to(link, pack)) {
      std::error_code ignored;
      fs::remove(link, ignored);
    }
  }
  return {};
}

bool is_symlink_to(const fs::path& path, const fs::path& pack) {
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(path, error)) || error) return false;
  fs::path target = fs::read_symlink(path, error);
  if (error) return false;
  if (target.is_relative() && path.has_parent_path()) target = path.parent_path() / target;
  return starts_with_components(target, pack);
}

}  // namespace skarnwold
