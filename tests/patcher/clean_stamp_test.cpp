// The launch check's clean stamp vouches for the game folder only until something writes it:
// every command that writes the game folder drops the stamp before it writes.
#include <gtest/gtest.h>

#include <functional>

#include "paths/clean_stamp.h"
#include "signed_host_fixture.h"

namespace skarnwold {
namespace {
namespace fs = std::filesystem;

// Runs the commands that change the game folder one by one from a table, each against a stamp
// planted just beforehand, and checks that the stamp is gone once the command has succeeded.
class CleanStampTest : public SignedHostTest {};

TEST_F(CleanStampTest, EveryWriterOfTheGameFolderDropsIt) {
  publish();
  struct Writer {
    std::string name;
    bool keyed;
    std::function<Answer()> write;
  };
  // The calls run only in the loop below, after use_key has set the row's key, so rows with the
  // same call can still take their files from different sources.
  const std::vector<Writer> writers = {
      {"the update from the signed store", true, [&] { return call("apply_updates"); }},
      {"the update from the manifest", false, [&] { return call("apply_updates"); }},
      {"a repair", true,
       [&] {
         testing::write_text(game() / "eqclient.dll", "damaged");
         // The stamp is read only after both calls, so this row does not tell which of them
         // dropped it.
         const Answer checked = call("check_for_updates", {{"full", true}});
         if (checked.kind != Answer::Kind::value) return checked;
         return call("apply_updates");
       }},
      {"a pack's links", true,
       [&] {
         testing::write_text(game() / "mods/old_models/model.s3d", "model");
         return call("set_mod_state", {{"state",
                                        {{"old_models", true},
                                         {"classic_spells", false},
                                         {"takp_icons", false},
                                         {"perf_preset", "medium"}}}});
       }},
      {"the login file", true, [&] { return call("setup_eqhost"); }},
      {"the client install from the signed store", true,
       [&] { return call("download_base_client"); }},
      {"the client install from the archive", false, [&] { return call("download_base_client"); }},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    forget_player();
    use_key(writer.keyed);
    write_clean_stamp(game(), {.index = std::string(64, 'a'), .files = 3});
    // Without this, a stamp that was never readable would pass the last check.
    ASSERT_TRUE(read_clean_stamp(game()));
    const Answer answer = writer.write();
    // A command that failed may have stopped before writing, and the stamp would then prove
    // nothing.
    ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.error;
    EXPECT_FALSE(read_clean_stamp(game()));
  }
}

}  // namespace
}  // namespace skarnwold
