#include "engine/src/rt/stop_signal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/process/process.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/rt/tunnel_groups.hpp"

namespace pellakin::rt {

TEST(StopSignal, WakesEveryWaiterOnce) {
  auto stop = StopSignal::create();
  int calls = 0;
  stop->on_set([&] { ++calls; });
  auto a = spawn_future(stop->wait());
  auto b = spawn_future(stop->wait());
  EXPECT_EQ(a.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(stop->version(), 0u);
  stop->set();
  stop->set();
  a.get();
  b.get();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stop->version(), 1u);
  block_on(stop->wait());  // already set: returns at once
  stop->on_set([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

Task<bool> stopped_within(StopSignalPtr stop, std::chrono::milliseconds limit) {
  auto raced = co_await race(stop->wait(), sleep_for(limit));
  co_return raced.index() == 0;
}

TEST(StopSignal, AWaiterThatLosesItsRaceLeavesNoCallbackBehind) {
  auto stop = StopSignal::create();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(block_on(stopped_within(stop, std::chrono::milliseconds(1))));
  EXPECT_EQ(stop->pending_callbacks(), 0u);
  auto waiting = spawn_future(stopped_within(stop, std::chrono::seconds(60)));
  while (stop->pending_callbacks() == 0) ::usleep(1000);
  stop->set();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(block_on(stopped_within(stop, std::chrono::milliseconds(1))));
}

TEST(TunnelGroups, KillEmptiesTheListAndSkipsLowIds) {
  process::Command c("/bin/sleep");
  c.arg("30");
  auto child = c.spawn();
  ASSERT_TRUE(child);
  for (pid_t g : {0, 1, -5}) register_tunnel_group(g);
  register_tunnel_group(child->pgid());
  register_tunnel_group(child->pgid());
  unregister_tunnel_group(1);
  EXPECT_EQ(tunnel_groups(), (std::vector<pid_t>{0, -5, child->pgid(), child->pgid()}));
  kill_tunnel_groups();
  EXPECT_TRUE(tunnel_groups().empty());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace pellakin::rt
