#include <gtest/gtest.h>
#include <signal.h>

#include "base/process/process.hpp"
#include "engine/src/core/run_registries.hpp"

namespace pellakin::core {
namespace {

WarmProcess sleeper() {
  auto child = process::Command("/bin/sleep").arg("60").spawn();
  EXPECT_TRUE(child);
  return WarmProcess{std::move(*child)};
}

TEST(WarmProcesses, StoppingAThreadLeavesOtherThreadsRunning) {
  WarmProcessTable table;
  table.entries.emplace(WarmProcessKey{"a1", 5}, sleeper());
  table.entries.emplace(WarmProcessKey{"a2", 5}, sleeper());
  table.entries.emplace(WarmProcessKey{"a1", 6}, sleeper());
  table.entries.emplace(WarmProcessKey{"a1", std::nullopt}, sleeper());
  std::vector<pid_t> stopped, kept;
  for (auto& [key, entry] : table.entries) (key.second == 5 ? stopped : kept).push_back(entry.child.pid());

  stop_thread_processes(table, 5);
  EXPECT_EQ(table.entries.size(), 2u);
  for (pid_t p : stopped) EXPECT_NE(::kill(p, 0), 0) << p;  // killed and reaped
  for (pid_t p : kept) EXPECT_EQ(::kill(p, 0), 0) << p;
  stop_thread_processes(table, 99);
  EXPECT_EQ(table.entries.size(), 2u);

  stop_warm_processes(table, [](const WarmProcessKey&) { return true; });
  EXPECT_TRUE(table.entries.empty());
  for (pid_t p : kept) EXPECT_NE(::kill(p, 0), 0) << p;
}

}  // namespace
}  // namespace pellakin::core
