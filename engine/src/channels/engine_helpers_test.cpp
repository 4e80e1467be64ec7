// Notification texts, kept-alive programs, usage holds and event payloads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/testing/temp_dir.hpp"
#include "engine/src/channels/event_payloads.hpp"
#include "engine/src/channels/notification.hpp"
#include "engine/src/channels/usage_holds.hpp"
#include "engine/src/channels/warm_processes.hpp"
#include "engine/src/core/core.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/search_path.hpp"

namespace pellakin::channels {
namespace {

TEST(NotificationText, CleanedCutAndQuoted) {
  std::string body = "first\nsecond";
  body += std::string(500, 'b');
  std::string shown = notification_text(body);
  EXPECT_EQ(text::char_count(shown), 200u);
  EXPECT_TRUE(shown.starts_with("first second"));
  EXPECT_EQ(notification_text("a\x7f" "b\xc2\x85" "c"), "a b c");
  EXPECT_EQ(notification_text(std::string(150, 'x') + "\xc3\xa9" + std::string(100, 'y')).size(), 150u + 2 + 49);
  rt::register_secrets(std::string("notify-secret-value"));
  EXPECT_EQ(notification_text("token notify-secret-value here"), "token [REDACTED] here");

  EXPECT_EQ(applescript_string("say \"hi\" \\ now"), "\"say \\\"hi\\\" \\\\ now\"");
}

TEST(RunQuietly, RunsWithTheSearchPathAndIgnoresFailures) {
  testing::TempDir tmp;
  auto marker = tmp / "out";
  process::Command c("/bin/sh");
  c.args({"-c", "echo \"$PATH\" > " + marker.string() + "; exit 3"});
  run_quietly(std::move(c));
  EXPECT_EQ(testing::read_file(marker), rt::discover_login_path() + "\n");
  run_quietly(process::Command("/no/such/program"));  // nothing to report
}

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

TEST(UsageHolds, SnapshotInTaskOrderAndTakeByAgent) {
  core::Core core;
  core.usage_holds.with([](auto& holds) {
    for (auto [task, agent] : {std::pair{9, "a9"}, {4, "a4"}, {7, "a7"}}) {
      core::UsageHold h;
      h.task_id = task;
      h.agent_id = agent;
      holds[task] = h;
    }
  });
  auto listed = snapshot_usage_holds(core);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].task_id, 4);
  EXPECT_EQ(listed[1].task_id, 7);
  EXPECT_EQ(listed[2].task_id, 9);

  auto taken = core.usage_holds.with([](auto& holds) { return take_usage_hold(holds, "a7"); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->task_id, 7);
  EXPECT_FALSE(core.usage_holds.with([](auto& holds) { return take_usage_hold(holds, "nobody"); }));
  EXPECT_EQ(snapshot_usage_holds(core).size(), 2u);
}

TEST(EventPayloads, MessageGoesIntoTheBatchApprovalOutAtOnce) {
  core::EffectBatch batch;
  chat::Message m;
  m.id = 4;
  m.agent_id = "a1";
  queue_message_event(batch, m);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].first, "agent://message");
  EXPECT_EQ(batch.events[0].second["attachments"], Json::array());

  core::Core core;
  std::vector<std::pair<std::string, Json>> seen;
  core.event_sink = [&](std::string_view name, const Json& payload) { seen.emplace_back(std::string(name), payload); };
  coding_git::Approval a;
  a.id = 11;
  a.agent_id = "a1";
  emit_approval_event(core, a);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "agent://approval");
  EXPECT_EQ(seen[0].second["id"], 11);
  EXPECT_FALSE(seen[0].second.contains("commandPrefix"));
}

}  // namespace
}  // namespace pellakin::channels
