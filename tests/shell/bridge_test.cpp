// The bridge without a window: which page messages count as long work until their replies, and
// the question the window asks before it closes while such work runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "shell/bridge.h"

namespace skarnwold {
namespace {

// The command name goes into the JSON unescaped, so it must not contain quotes or backslashes.
std::string invoke(std::string_view command) {
  return R"({"kind":"invoke","command":")" + std::string(command) + R"(","args":{}})";
}

// A command table that keeps each reply until the test hands it an answer. "get_platform" answers
// at once, and "download_base_client_typo" is not a command.
struct HeldCommands {
  std::mutex mutex;
  std::vector<std::pair<std::string, Reply>> held;

  // The returned function keeps a pointer to this object, so the object must outlive the bridge
  // that holds the function. The tests declare it before the bridge for that reason.
  CommandHandler handler() {
    return [this](std::string_view name, const Json&, const CommandContext&, Reply reply) {
      if (name == "get_platform") {
        reply(Answer::success("linux"));
        return Dispatch::handled;
      }
      if (name.ends_with("_typo")) return Dispatch::unknown;
      std::lock_guard lock(mutex);
      held.emplace_back(std::string(name), std::move(reply));
      return Dispatch::handled;
    };
  }

  // Sends the answer to the oldest held call of that name, so two held "download_mod_pack" calls
  // need two calls of this method.
  void answer(std::string_view name, Answer answer) {
    Reply reply;
    {
      std::lock_guard lock(mutex);
      for (auto entry = held.begin(); entry != held.end(); ++entry) {
        if (entry->first != name) continue;
        reply = std::move(entry->second);
        held.erase(entry);
        break;
      }
    }
    // The reply stays empty when no call of that name is held. It is called after the lock is
    // released, because a reply that led to a new command would lock the same mutex again in the
    // handler. A failed assertion leaves only this method, and the test goes on.
    ASSERT_TRUE(reply) << name;
    reply(std::move(answer));
  }
};

using Kinds = std::vector<std::string>;

TEST(BridgeLongWork, CountsTheLongCommandsAndTheUpdateInstallUntilTheirReplies) {
  TaskRuntime tasks;
  HeldCommands commands;
  // The update install waits for the test, like a download in progress.
  std::promise<void> install_may_end;
  // A shared_future can be copied, and so can the lambda that captures it; a plain future would
  // make the lambda move-only.
  std::shared_future<void> install_gate = install_may_end.get_future().share();
  // This blocks the thread it runs on until the promise is set, so the bridge has to run it away
  // from the caller's thread. Otherwise handle_message would not return for "update_install"
  // below.
  ShellPlugins plugins{.install_update = [install_gate](std::uint64_t) -> Status {
    install_gate.wait();
    return {};
  }};
  const Bridge bridge(commands.handler(), std::move(plugins), CommandContext{.tasks = &tasks});
  std::vector<std::string> replies;
  std::mutex replies_mutex;
  std::condition_variable replied;
  // Replies come both from this thread and from the install's worker thread, hence the lock around
  // the shared vector.
  auto respond = [&](std::string reply) {
    std::lock_guard lock(replies_mutex);
    replies.push_back(std::move(reply));
    replied.notify_all();
  };

  EXPECT_EQ(bridge.running_work(), Kinds{});
  bridge.handle_message(invoke("download_mod_pack"), respond);
  bridge.handle_message(invoke("download_mod_pack"), respond);
  bridge.handle_message(invoke("apply_updates"), respond);
  bridge.handle_message(invoke("download_base_client"), respond);
  bridge.handle_message(invoke("setup_wine_prefix"), respond);
  bridge.handle_message(R"({"kind":"update_install","update":1,"id":1})", respond);
  // Neither a quick command, a held command that is not long work, nor an unknown one counts.
  bridge.handle_message(invoke("get_platform"), respond);
  bridge.handle_message(invoke("check_for_updates"), respond);
  bridge.handle_message(invoke("download_base_client_typo"), respond);
  bridge.handle_message(R"({"kind":"invoke","command":7})", respond);
  // The kinds come in a fixed order, not in the order of starting: the pack downloads began first
  // but stand second. Two running downloads of the same kind are listed once.
  EXPECT_EQ(bridge.running_work(), (Kinds{"download_base_client", "download_mod_pack",
                                          "apply_updates", "setup_wine_prefix", "update_install"}));

  // A failure ends the work as a success does; two pack downloads need two replies.
  commands.answer("download_base_client", Answer::failure("download: no space left on device"));
  // One of the two pack downloads has now been answered, so the kind must stay in the list until
  // the second reply below. This shows that the bridge counts the calls and does not just remember
  // the name.
  commands.answer("download_mod_pack", Answer::success(nullptr));
  EXPECT_EQ(bridge.running_work(),
            (Kinds{"download_mod_pack", "apply_updates", "setup_wine_prefix", "update_install"}));
  commands.answer("download_mod_pack", Answer::bad_argument("missing required key key"));
  commands.answer("apply_updates", Answer::success(nullptr));
  commands.answer("setup_wine_prefix", Answer::success(nullptr));
  // "check_for_updates" is still held at this point and is absent from the list, as it is not long
  // work.
  EXPECT_EQ(bridge.running_work(), Kinds{"update_install"});

  // The install answers from a worker thread.
  install_may_end.set_value();
  {
    std::unique_lock lock(replies_mutex);
    // Ten messages were sent, and all but the held "check_for_updates" have a reply by now: five
    // long commands, the install, "get_platform", the unknown command and the malformed one make
    // nine. The time limit turns a lost reply into a failure instead of a hang.
    ASSERT_TRUE(replied.wait_for(lock, std::chrono::seconds(30), [&] {
      return replies.size() == 9;
    })) << replies.size();
  }
  // The worker's reply may have woken this thread only a moment ago, so the bridge must take the
  // work off its list before it sends the reply.
  EXPECT_EQ(bridge.running_work(), Kinds{});
  commands.answer("check_for_updates", Answer::success(nullptr));
}

TEST(BridgeLongWork, PageReadyReachesThePlugInAndIsAnswered) {
  TaskRuntime tasks;
  int ready = 0;
  // The command table knows no command, so a success can only come from the bridge's own handling
  // of the message. The reply is read right after the call, which requires an answer before
  // handle_message returns.
  const Bridge bridge(
      [](std::string_view, const Json&, const CommandContext&, Reply) { return Dispatch::unknown; },
      ShellPlugins{.page_ready = [&ready] { ++ready; }}, CommandContext{.tasks = &tasks});
  std::string reply;
  bridge.handle_message(R"({"kind":"page_ready"})", [&reply](std::string text) { reply = text; });
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(reply, R"({"ok":true,"value":null})");
}

// The largest 64-bit value must come through exactly, although a double would round it up to 2^64.
// Zero, negative, fractional and quoted numbers give nothing, and so do an array and a message cut
// off before its closing brace. The first field of a message need not be its kind.
TEST(BridgeMessages, ANumberIsAPositiveWholeNumber) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {R"({"kind":"invoke","command":"x","id":7})", 7},
      {R"({"id":18446744073709551615})", 18446744073709551615u},
      {R"({"kind":"invoke","command":"x"})", std::nullopt},
      {R"({"id":0})", std::nullopt},
      {R"({"id":-3})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":"7"})", std::nullopt},
      {R"([7])", std::nullopt},
      {R"({"id":7)", std::nullopt},
  };
  for (const auto& [message, id] : cases) EXPECT_EQ(message_id(message), id) << message;
}

TEST(BridgeMessages, TheClipboardAndTheQuitAnswerReachTheirPlugIns) {
  TaskRuntime tasks;
  std::vector<std::string> copied;
  std::vector<std::pair<std::uint64_t, std::string>> answers;
  const Bridge bridge(
      [](std::string_view, const Json&, const CommandContext&, Reply) { return Dispatch::unknown; },
      ShellPlugins{.copy_text = [&copied](const std::string& text) -> Status {
                     copied.push_back(text);
                     return {};
                   },
                   .quit_answer =
                       [&answers](std::uint64_t question, const std::string& answer) {
                         answers.emplace_back(question, answer);
                       }},
      CommandContext{.tasks = &tasks});
  std::vector<std::string> replies;
  const Respond keep = [&replies](std::string text) { replies.push_back(std::move(text)); };
  // In the raw string the \n is a JSON escape of two characters. The plug-in must receive a real
  // line break, as in the expected text below.
  bridge.handle_message(R"({"kind":"copy_text","text":"Skarnwold Launcher 0.4.0\nü","id":1})",
                        keep);
  bridge.handle_message(R"({"kind":"copy_text","id":2})", keep);
  bridge.handle_message(R"({"kind":"quit_answer","question":3,"answer":"shown","id":3})", keep);
  // The question number is a string here and is not converted: the plug-in is not called, and the
  // page still gets an error reply. Four messages therefore give four replies but only one copied
  // text and one quit answer.
  bridge.handle_message(R"({"kind":"quit_answer","question":"3","answer":"quit","id":4})", keep);
  EXPECT_EQ(copied, std::vector<std::string>{"Skarnwold Launcher 0.4.0\nü"});
  EXPECT_EQ(answers, (std::vector<std::pair<std::uint64_t, std::string>>{{3, "shown"}}));
  EXPECT_EQ(replies, (std::vector<std::string>{
                         R"({"ok":true,"value":null})",
                         R"({"ok":false,"error":"malformed message from the page"})",
                         R"({"ok":true,"value":null})",
                         R"({"ok":false,"error":"malformed message from the page"})"}));
}

// The sentence about what is kept appears as soon as one of the running kinds is a download or
// patching, and is left out for the prefix and the launcher update. The parts have a fixed order
// whatever the order of the input, the verb changes to "are" for more than one, and no work gives
// an empty text.
TEST(QuitQuestion, NamesWhatRunsAndSaysWhatIsKept) {
  const std::vector<std::pair<Kinds, std::string>> cases = {
      {{}, ""},
      {{"download_base_client"},
       "The client download is in progress. What has arrived so far is kept "
       "for next time."},
      {{"apply_updates"},
       "Patching is in progress. What has arrived so far is kept for next "
       "time."},
      {{"setup_wine_prefix"}, "The Wine prefix creation is in progress."},
      {{"update_install", "setup_wine_prefix"},
       "The Wine prefix creation and the launcher update are in progress."},
      {{"apply_updates", "download_mod_pack", "download_base_client"},
       "The client download, a pack download and patching are in progress. "
       "What has arrived so "
       "far is kept for next time."},
  };
  for (const auto& [running, text] : cases) {
    EXPECT_EQ(quit_question_text(running), text) << ::testing::PrintToString(running);
  }
}

}  // namespace
}  // namespace skarnwold
