// The computer-use stop key on a desktop: `pellakin serve` on an X display grabs the stored key on
// the root window once an agent has computer use on, and a press of it stops the running work.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/virtual_display.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// "held" when another client holds the grab, "free" when this one could take it. The key is
// Ctrl+Alt+K: the server's keymap turns Ctrl+Alt+F<n> into a console switch that reaches no client.
std::string probe(const std::string& mode, const std::string& display) {
  process::Command cmd(PK_KEY_GRAB_PROBE);
  cmd.args({mode, display, "k", "ctrl", "alt"}).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  auto ran = process::run(std::move(cmd));
  if (!ran || !ran->status.success()) return "probe failed";
  std::string out = ran->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(StopHotkey, TheKeyIsGrabbedOnTheDisplayAndItsPressStopsAComputerRun) {
  VirtualDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  ClaudeServe road(R"({"steps": [{"text": "working"}, {"hang": true}]})", {{"DISPLAY", x.display()}});
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string agent = road.add_agent("Ada");
  ASSERT_FALSE(agent.empty());
  {
    auto db = road.db();
    ASSERT_TRUE(db.execute("INSERT INTO settings (key, value) VALUES ('remote.allow_computer', '1') "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    ASSERT_TRUE(db.execute("UPDATE remote_devices SET allow_computer = 1"));
  }
  auto settings = road.rpc("get_settings", Json::object());
  ASSERT_TRUE(settings);
  (*settings)["assistantStopHotkey"] = "Ctrl+Alt+K";
  ASSERT_TRUE(road.rpc("set_settings", *settings)) << json::write(road.rpc_reply("set_settings", *settings));
  // No agent has computer use on yet: the key stays the desktop's.
  EXPECT_EQ(probe("held", x.display()), "free");
  ASSERT_TRUE(road.rpc("set_agent_computer", Json{{"id", agent}, {"patch", {{"enabled", true}}}}));
  // Another client's grab of the same key is refused: the engine holds it.
  EXPECT_EQ(probe("held", x.display()), "held");

  const int64_t task = road.send(agent, "look at the screen");
  ASSERT_GE(task, 0);
  ASSERT_TRUE(eventually([&] { return road.task_status(task) == "running"; })) << road.fake_log_text();
  ASSERT_TRUE(eventually([&] { return road.fake_log_text().find("hanging") != std::string::npos; }));
  EXPECT_EQ(probe("press", x.display()), "");
  EXPECT_EQ(road.wait_task_end(task), "cancelled") << road.fake_log_text();

  // The next start grabs the saved key again.
  ASSERT_TRUE(road.restart()) << road.why();
  EXPECT_EQ(probe("held", x.display()), "held");

  // Cleared, the key is the desktop's again.
  (*settings)["assistantStopHotkey"] = "";
  ASSERT_TRUE(road.rpc("set_settings", *settings));
  EXPECT_EQ(probe("held", x.display()), "free");
}

}  // namespace
}  // namespace pellakin::e2e
