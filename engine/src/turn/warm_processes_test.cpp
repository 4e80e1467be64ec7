#include "engine/src/turn/warm_processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/process/process.hpp"

namespace pellakin::turn {
namespace {

core::WarmProcess sleeper() {
  auto child = process::Command("/bin/sleep").arg("60").spawn();
  EXPECT_TRUE(child);
  return core::WarmProcess{std::move(*child)};
}

TEST(WarmProcesses, StoppingAThreadLeavesOtherThreadsRunning) {
  core::WarmProcessTable table;
  table.entries.emplace(core::WarmProcessKey{"a1", 5}, sleeper());
  table.entries.emplace(core::WarmProcessKey{"a2", 5}, sleeper());
  table.entries.emplace(core::WarmProcessKey{"a1", 6}, sleeper());
  table.entries.emplace(core::WarmProcessKey{"a1", std::nullopt}, sleeper());
  std::vector<pid_t> stopped, kept;
  for (auto& [key, entry] : table.entries) (key.second == 5 ? stopped : kept).push_back(entry.child.pid());

  stop_thread_processes(table, 5);
  EXPECT_EQ(table.entries.size(), 2u);
  for (pid_t p : stopped) EXPECT_NE(::kill(p, 0), 0) << p;  // killed and reaped
  for (pid_t p : kept) EXPECT_EQ(::kill(p, 0), 0) << p;
  stop_thread_processes(table, 99);
  EXPECT_EQ(table.entries.size(), 2u);

  EXPECT_FALSE(find_process_entry(table.entries, {"a1", 5}));
  auto main_chat = find_process_entry(table.entries, {"a1", std::nullopt});
  ASSERT_TRUE(main_chat);
  EXPECT_EQ(table.entries.size(), 1u);
  core::kill_process_entry(*main_chat);
  EXPECT_FALSE(main_chat->child.running());
}

}  // namespace
}  // namespace pellakin::turn
