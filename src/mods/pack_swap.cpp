/*
 * Finishes a pack install on disk, with no state kept in memory between calls. A caller fills the
 * folder that fresh_pack_path names, has carry_over link in what only the old pack holds, and ends
 * with swap_in_fresh_pack. That order matters, since a successful swap removes the old pack and
 * nothing can be carried from it afterwards.
 */
#include "mods/pack_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/file_descriptor.h"
#include "base/text.h"
#include "mods/mod_packs.h"
#include "net/download.h"
#include "paths/paths.h"

namespace skarnwold {
namespace fs = std::filesystem;

fs::path fresh_pack_path(std::string_view key) {
  // Appended, not "." + a temporary string, which GCC 12 misreads at -O2 (-Wrestrict).
  std::string name = ".";
  name += key;
  name += ".new";
  return fs::path(mods_folder_name) / name;
}

void carry_over(const BeneathFolder& old_pack, const BeneathFolder& fresh, const fs::path& folder) {
  SystemResult<FileDescriptor> listing_descriptor =
      old_pack.open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!listing_descriptor) return;
  SystemResult<FileDescriptor> target = fresh.open(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!target) return;
  // closedir closes the descriptor behind its stream, so the stream gets a duplicate; the original
  // is still needed for linkat and readlinkat below.
  DIR* listing = ::fdopendir(::dup(listing_descriptor->get()));
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Only the top level is filtered. A hard-linked marker would be the same file as the old
    // pack's, and the O_TRUNC in swap_in_fresh_pack would then empty that one too.
    if (folder.empty() && (name == pack_marker_name || name == pack_archive_name ||
                           fs::path(name) == resume_file_for(pack_archive_name))) {
      continue;
    }
    names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const fs::path relative = folder / name;
    const SystemResult<struct stat> old_status = old_pack.status(relative);
    if (!old_status) continue;
    const SystemResult<struct stat> new_status = fresh.status(relative);
    // The fresh entry wins, even where one side has a file and the other a folder.
    if (new_status) {
      if (S_ISDIR(old_status->st_mode) && S_ISDIR(new_status->st_mode)) {
        carry_over(old_pack, fresh, relative);
      }
      continue;
    }
    if (S_ISREG(old_status->st_mode)) {
      (void)::linkat(listing_descriptor->get(), name.c_str(), target->get(), name.c_str(), 0);
    } else if (S_ISDIR(old_status->st_mode)) {
      if (fresh.make_folder(relative)) carry_over(old_pack, fresh, relative);
    } else if (S_ISLNK(old_status->st_mode)) {
      char text[4096];
      const ssize_t length =
          ::readlinkat(listing_descriptor->get(), name.c_str(), text, sizeof text);
      // readlinkat cuts a long target silently, so a full buffer may hold only part of it: 4095
      // bytes pass, 4096 are skipped.
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) continue;
      if (!fresh.symlink(std::string_view(text, static_cast<std::size_t>(length)), relative)) {
        continue;
      }
      if (!fresh.stays_beneath(relative)) (void)fresh.unlink(relative);
    }
  }
}

Status swap_in_fresh_pack(const BeneathFolder& game, const fs::path& fresh, const fs::path& pack,
                          std::string_view marker) {
  SystemResult<FileDescriptor> marker_file =
      game.open(fresh / pack_marker_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  SystemResult<void> marked =
      marker_file ? marker_file->write_all(marker) : std::unexpected(marker_file.error());
  // A close can report a write error held back until then, so it counts as part of the marking.
  if (marked) marked = marker_file->close();
  if (!marked) {
    (void)game.remove_all(fresh);
    return fail_system("mark installed: ", marked.error());
  }
  // RENAME_EXCHANGE needs both names to exist, so a missing pack folder ends in the error below.
  if (SystemResult<void> swapped = game.rename(fresh, pack, RENAME_EXCHANGE); !swapped) {
    (void)game.remove_all(fresh);
    return fail_system("replace pack: ", swapped.error());
  }
  // The old pack, with anything an archive left in it, now sits at the fresh name.
  (void)game.remove_all(fresh);
  return {};
}

}  // namespace skarnwold
