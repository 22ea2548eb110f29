#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "test_support.h"

namespace skarnwold {

// Runs page commands through the dispatcher with HOME in a fresh folder, collecting events.
class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }

  std::filesystem::path data_folder() const {
    return home_.path() / "Library/Application Support/Skarnwold";
  }
  // The game folder the launcher finds without an override.
  std::filesystem::path game_folder() const { return data_folder() / "everquest_rof2"; }
  std::filesystem::path pack(const std::string& key) const { return game_folder() / "_mods" / key; }

  // The game folder's top level: each name with its link target, or "" when it is not a link.
  std::map<std::string, std::string> game_entries() const {
    std::map<std::string, std::string> entries;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(game_folder())) {
      entries[entry.path().filename()] =
          entry.is_symlink() ? std::filesystem::read_symlink(entry.path()).string() : "";
    }
    return entries;
  }

  // Dispatches and waits for the answer (task commands included).
  Answer call(std::string_view name, const Json& arguments = Json::object()) {
    std::optional<Answer> answer;
    {
      TaskRuntime tasks(TaskRuntime::AtEnd::join);
      std::promise<Answer> answered;
      CommandContext context{.events =
                                 [this](std::string_view event, const Json& payload) {
                                   std::lock_guard lock(events_mutex_);
                                   events_.push_back({{"event", event}, {"payload", payload}});
                                 },
                             .tasks = &tasks};
      const Dispatch dispatched = dispatch(
          name, arguments, context, [&](Answer reply) { answered.set_value(std::move(reply)); });
      EXPECT_EQ(dispatched, Dispatch::handled) << name;
      answer = answered.get_future().get();
    }
    return std::move(*answer);
  }

  std::vector<Json> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  testing::TempDir home_;
  std::mutex events_mutex_;
  std::vector<Json> events_;
};

}  // namespace skarnwold
