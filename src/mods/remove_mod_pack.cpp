#include <cerrno>
#include <optional>
#include <system_error>

#include "base/beneath.h"
#include "base/files.h"
#include "base/folder_lock.h"
#include "base/text.h"
#include "mods/mod_packs.h"
#include "mods/mod_state.h"
#include "mods/pack_swap.h"
#include "paths/paths.h"
#include "store/pack_source.h"
#include "store/pack_updates.h"

namespace skarnwold {
namespace fs = std::filesystem;

namespace {

// Saves the state with the switch of the toggle pack at `index` off, when it was on.
Status switch_off(std::size_t index) {
  ModState state = TRY(get_mod_state());
  bool* switches[] = {&state.old_models, &state.classic_spells, &state.takp_icons};
  if (index >= std::size(switches) || !*switches[index]) return {};
  *switches[index] = false;
  Result<std::string> text = mod_state_text(state);
  if (!text) return fail("serialize state: ", text.error());
  const fs::path data = TRY(data_dir());
  if (Status written = write_file_atomically(data / mod_state_file_name, *text); !written) {
    return fail("write state: ", written.error());
  }
  return {};
}

}  // namespace

Status remove_mod_pack(std::string_view key) {
  const ModPack* pack = find_mod_pack(key);
  if (pack == nullptr) return fail("unknown mod pack: " + std::string(key));
  const fs::path game_folder = TRY(eq_dir());
  const fs::path folder = pack_folder(game_folder, pack->key);

  // A download of the pack holds its folder's lock until the pack is unpacked; the removal takes
  // it too, so that no download writes into a folder on its way out.
  std::optional<FolderLock> pack_lock;
  SystemResult<FolderLock> locked = FolderLock::acquire(folder, FolderLock::Wait::never);
  if (locked) {
    pack_lock.emplace(std::move(*locked));
  } else if (locked.error() == EWOULDBLOCK) {
    return fail(std::string(pack->label) +
                " is downloading; cancel its download before you remove it.");
  } else if (locked.error() != ENOENT) {
    return fail_system("lock pack dir: ", locked.error());
  }

  // The links, the switch and the folder change together, as a save or a patch sees them.
  const FolderLock game_lock = TRY(lock_game_folder());
  TRY_STATUS(apply_pack(game_folder, folder, false));
  const auto catalogue = mod_pack_catalogue();
  TRY_STATUS(switch_off(static_cast<std::size_t>(pack - catalogue.data())));
  if (!path_exists(game_folder)) return {};
  const SystemResult<BeneathFolder> game = BeneathFolder::open(game_folder);
  if (!game) return fail_system("remove pack: ", game.error());
  // A download's unpacking that a crash cut short, or a download from the store that stopped,
  // leaves a fresh copy beside the pack; it goes too, and so do the chunks such a download kept.
  for (const fs::path& relative :
       {fs::path(mods_folder_name) / pack->key, fresh_pack_path(pack->key)}) {
    if (SystemResult<void> removed = game->remove_all(relative); !removed) {
      return fail_system("remove pack: ", removed.error());
    }
  }
  if (Result<fs::path> staging = store::pack_staging_folder(pack->key); staging) {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
  }
  store::forget_installed_pack(pack->key);
  return {};
}

}  // namespace skarnwold
