#include "engine/src/chat/notify_compact_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/testing/test_engine.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::TestEngine;

struct NotifyCommand : ::testing::Test {
  TestEngine engine;
  std::filesystem::path seen = engine.dir() / "notified";
  NotifyCommand() {
    engine.dir().write("bin/notify-send",
                       "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + seen.string() + ".part'\n"
                       "exec /bin/mv '" + seen.string() + ".part' '" + seen.string() + "'\n",
                       0755);
    engine.core()->child_path.with([&](auto& p) { p = (engine.dir() / "bin").string(); });
  }
  // The notifier runs on a thread of its own: wait for what it leaves (a guard, no time asserted).
  std::string wait_seen() {
    for (int i = 0; i < 500 && !std::filesystem::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(seen);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(NotifyCommand, TitleAndBodyReachTheNotifierAsArguments) {
  EXPECT_EQ(*engine.call("notify", R"x({"title":"Build done","body":"All green; $(rm -rf x)"})x"), "null");
  EXPECT_EQ(wait_seen(), "--\nBuild done\nAll green; $(rm -rf x)\n");
}

TEST_F(NotifyCommand, NothingStartsWhileNotificationsAreOffAndTheAnswerIsStillNull) {
  engine.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('notifications', 'off')");
  EXPECT_EQ(*engine.call("notify", R"({"title":"T","body":"B","agentId":"nobody","kind":"needs_me"})"), "null");
  // A later notification that is shown proves the first one never started.
  engine.exec("UPDATE settings SET value = 'all' WHERE key = 'notifications'");
  EXPECT_EQ(*engine.call("notify", R"({"title":"second","body":"B"})"), "null");
  EXPECT_EQ(wait_seen(), "--\nsecond\nB\n");
  EXPECT_NE(engine.call("notify", R"({"title":"T"})").error().find("body"), std::string::npos);
}

TEST(CompactAgent, AClaudeAgentGetsANoteAndAQueuedCompactTask) {
  TestEngine engine;
  engine.add_agent(testing::AgentSpec{.id = "c1", .name = "C", .provider = "claude"});
  engine.add_agent(testing::AgentSpec{.id = "x1", .name = "X", .provider = "codex"});

  EXPECT_EQ(engine.call("compact_agent", R"({"id":"x1"})").error(), "Compaction is only available for claude agents");
  EXPECT_EQ(engine.call("compact_agent", R"({"id":"none"})").error(), "agent not found");
  EXPECT_EQ(engine.scalar("SELECT (SELECT COUNT(*) FROM messages) + (SELECT COUNT(*) FROM tasks)"), "0");

  auto reply = engine.call("compact_agent", R"({"id":"c1"})");
  ASSERT_TRUE(reply) << reply.error();
  auto task = json::parse(*reply);
  EXPECT_EQ((*task)["prompt"], "/compact");
  EXPECT_EQ((*task)["status"], "queued");
  EXPECT_TRUE((*task)["threadId"].is_null());
  EXPECT_EQ(engine.scalar("SELECT group_concat(role || ':' || content || ':' || IFNULL(thread_id, 'main')) FROM messages"),
            "system:Compacting context:main");
  EXPECT_EQ(engine.scalar("SELECT group_concat(prompt || ':' || status || ':' || IFNULL(thread_id, 'main')) FROM tasks"),
            "/compact:queued:main");
  EXPECT_EQ(engine.event_names(), (std::vector<std::string>{"agent://message", "agent://task"}));
}

}  // namespace
}  // namespace pellakin::chat
