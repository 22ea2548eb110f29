#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "records/events.h"
#include "records/records.h"

// The client patcher's commands: the update check, applying updates, the install check and the
// patch notes.
namespace skarnwold {

// How much of the client an update check reads: only the files whose identity on disk changed
// since their digest was recorded in the data folder's digest cache, or every file whatever the
// cache holds (for a repair; the cache is refreshed).
enum class UpdateCheck { changed_files, every_file };

// Where the game files come from is decided once, from the build (store/current.h): with a patch
// key, the commands below work from the signed store's release in place of the manifest, and ask
// for no manifest whatever the host answers. The index's files are listed and judged the same way,
// the release's version is the answer's manifest_version, and apply_updates writes each
// out-of-date file from chunks (store/patch_files.h), fetching only those the player
// does not have; its events then count the bytes fetched. A release the launcher refuses fails
// the command with the refusal's text, before anything is written.
//
// Command: fetches the manifest, then lists the client files that are out of date, in manifest
// order, with the sum of their manifest sizes. Changes nothing in the game folder; records the
// digests it read in the digest cache. Fails with fetch_manifest's text, or with the game folder's
// (the manifest is fetched first). The answer is the same whichever way it is asked. When
// `cancel` is set while files are read, the call fails with patch_cancelled_text and the digest
// cache is left as it was.
Result<UpdateCheckResult> check_for_updates(UpdateCheck depth = UpdateCheck::changed_files,
                                            const CancelFlag* cancel = nullptr);

// check_for_updates' answer with the number of files the release (or manifest) lists, for Verify.
struct InstallCheck {
  UpdateCheckResult result;
  std::size_t files_listed = 0;
};
Result<InstallCheck> check_install(UpdateCheck depth, const CancelFlag* cancel = nullptr);

// What the player reads after stopping a patch or a repair.
inline constexpr std::string_view patch_cancelled_text =
    "Patching cancelled. Files already updated are kept; Retry continues from there.";

// Command: fetches the manifest, removes the files it lists for deletion, then downloads the
// out-of-date files, several at once over shared connections, checks each digest and renames
// each file over its target in manifest order, recording it in the digest cache (files not
// replaced are judged through the cache too). Sends "patch-progress" before and after each file,
// in manifest order as if the files came one by one, and "done" at the end; returns the number of
// files replaced. The first file in manifest order that fails ends the call with its text: the
// files before it stay replaced, none after it is put in place, and the failing file leaves
// nothing behind unless writing or renaming its temporary file failed. When `cancel` is set, the
// transfers stop and the call fails with patch_cancelled_text; the files before the first one not
// yet complete stay replaced, and each stopped file's part stays under its temporary name with its
// validator, which the next call resumes or removes, and never takes the target's name unchecked.
Result<std::uint32_t> apply_updates(const EventSink& events, const CancelFlag* cancel = nullptr);

// Command: checks every file of the accepted release (or manifest) as the update check does,
// through the digest cache (a file whose identity is unchanged is not read again), and reports the
// files that do not match, "missing" or "damaged", with what a repair fetches at most. Fails with
// the game folder's error first, then with check_for_updates' texts; a damaged file is reported,
// never an error.
Result<VerifyReport> verify_install(const CancelFlag* cancel = nullptr);

// The entries of a changelog text ("## date — title" headings, body lines below), in file order.
std::vector<PatchEntry> parse_changelog(std::string_view text);

// Command: the first eight entries of the first "CHANGELOG.md" found in the game folder,
// home + "skarnwold-dist" or home + "Games/everquest_rof2". Fails with the game folder's text,
// "could not resolve home directory", "CHANGELOG.md not found" or "read changelog: " + the reason.
Result<std::vector<PatchEntry>> get_patch_notes();

}  // namespace skarnwold
