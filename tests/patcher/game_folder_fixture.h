#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/dispatcher.h"
#include "test_support.h"

namespace skarnwold {

// A home folder of its own (HOME) whose game folder override points at game(), and a way to run
// commands through the dispatcher as the page does, collecting the events they send.
class GameFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    std::filesystem::create_directories(game());
    testing::write_text(home_ / "Library/Application Support/Skarnwold/eqdir.txt", game().string());
  }

  std::filesystem::path game() const { return home_ / "game"; }

  // Every entry under the game folder, as relative paths, sorted.
  std::vector<std::string> game_entries() const {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(game())) {
      entries.push_back(std::filesystem::relative(entry.path(), game()).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  struct Event {
    std::string name;
    Json payload;
  };

  // Runs a command to its end, inline or as a task, and returns its answer.
  Answer call(std::string_view name, const Json& arguments = Json::object()) {
    std::promise<Answer> answered;
    std::future<Answer> answer = answered.get_future();
    TaskRuntime tasks(TaskRuntime::AtEnd::join);
    CommandContext context{.events =
                               [this](std::string_view event, const Json& payload) {
                                 std::lock_guard lock(events_mutex_);
                                 events_.push_back({std::string(event), payload});
                               },
                           .tasks = &tasks};
    const Dispatch dispatched = dispatch(
        name, arguments, context, [&](Answer reply) { answered.set_value(std::move(reply)); });
    EXPECT_EQ(dispatched, Dispatch::handled) << name;
    return answer.get();
  }

  // The answer's value, failing the test when the command failed.
  Json value_of(std::string_view name) {
    Answer answer = call(name);
    EXPECT_EQ(answer.kind, Answer::Kind::value) << name << ": " << answer.error;
    return answer.value;
  }

  // The answer's error text, failing the test when the command succeeded.
  std::string error_of(std::string_view name) {
    Answer answer = call(name);
    EXPECT_EQ(answer.kind, Answer::Kind::error) << name << ": " << answer.value.dump();
    return answer.error;
  }

  std::vector<Event> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  testing::TempDir home_;
  std::mutex events_mutex_;
  std::vector<Event> events_;
};

}  // namespace skarnwold
