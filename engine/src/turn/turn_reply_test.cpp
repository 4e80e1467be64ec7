#include "engine/src/turn/turn_reply.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "engine/testing/chat_engine.hpp"
#include "engine/src/turn/stream/end_texts.hpp"

namespace pellakin::turn {
namespace {

class Reply : public ::testing::Test {
 protected:
  Reply() {
    engine.add_agent("a1");
    engine.add_thread(3, "a1");
    task.id = engine.add_task("a1", 3, "running");
    task.agent_id = "a1";
    task.thread_id = 3;
  }
  TurnReply make(std::vector<std::string> values, bool no_update = false) {
    return TurnReply(engine.core(), task, std::make_shared<const std::vector<std::string>>(std::move(values)), no_update);
  }
  std::vector<std::pair<std::string, std::string>> messages() {
    std::vector<std::pair<std::string, std::string>> out;
    auto st = engine.db().query("SELECT role, content FROM messages ORDER BY id");
    while (*st->step()) out.emplace_back(st->text(0), st->text(1));
    return out;
  }
  std::string shown() {
    std::string out;
    for (const auto& e : engine.events()) {
      if (e.name == "agent://delta") out += e.payload["text"].get<std::string>();
    }
    return out;
  }
  pellakin::testing::ChatEngine engine;
  run::Task task;
};

TEST_F(Reply, KnownValuesMaskedByLength) {
  auto reply = make({"longer-secret-value", "secret", "sixsix"});
  append_turn_text(reply, "key sixsix and longer-secret-value end ");
  post_turn_note(reply, "failed with sixsix");
  EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{
                            {"assistant", "key sixsix and [redacted] end "}, {"system", "failed with [redacted]"}}));
  EXPECT_EQ(shown(), "key sixsix and [redacted] end ");
  EXPECT_EQ(mask_known_values({"abcdefgh-long", "abcdefgh"}, "x abcdefgh-long y abcdefgh", 8),
            "x [redacted] y [redacted]");
  EXPECT_EQ(provider_secret_values({{"A", "bb"}, {"B", "cccc"}, {"C", "dd"}}),
            (std::vector<std::string>{"cccc", "bb", "dd"}));
}

TEST_F(Reply, BlankAnswersAndEmptyFlushesStoreNothing) {
  auto reply = make({});
  flush_turn_reply(reply);
  EXPECT_TRUE(engine.events().empty());
  append_turn_text(reply, "   \n ");
  flush_turn_reply(reply);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(shown(), "   \n ");
}

TEST_F(Reply, RoutineNoUpdateAnswer) {
  auto reply = make({}, true);
  append_turn_text(reply, " [[no-");
  append_turn_text(reply, "update]]\n");
  flush_turn_reply(reply);
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(messages(), (std::vector<std::pair<std::string, std::string>>{{"system", "Routine ran: nothing to report"}}));
}

TEST(NoUpdateHold, Cases) {
  NoUpdateHold hold{"", true};
  EXPECT_EQ(hold_no_update(hold, "   "), std::nullopt);
  EXPECT_EQ(hold_no_update(hold, "[[no"), std::nullopt);
  EXPECT_EQ(hold_no_update(hold, "pe, fine"), std::optional<std::string>("   [[nope, fine"));
  EXPECT_EQ(hold_no_update(hold, " more"), std::optional<std::string>(" more"));
  NoUpdateHold off{"", false};
  EXPECT_EQ(hold_no_update(off, "[[no"), std::optional<std::string>("[[no"));
}

TEST(EndTexts, ExitAndRoutineMessages) {
  EXPECT_EQ(exit_message("claude", 1 << 8), "claude exited with status 1");
  EXPECT_EQ(exit_message("codex", SIGKILL),
            "The provider CLI was killed (likely out of memory). Try fewer simultaneous runs or a bigger server.");
  EXPECT_EQ(exit_message("x", std::nullopt), exit_message("codex", SIGKILL));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(routine_no_update_message(true, "assistant", "  [[no-update]] \n"), P("system", "Routine ran: nothing to report"));
  EXPECT_EQ(routine_no_update_message(false, "assistant", "[[no-update]]"), P("assistant", "[[no-update]]"));
  EXPECT_EQ(routine_no_update_message(true, "user", "[[no-update]]"), P("user", "[[no-update]]"));
  EXPECT_EQ(routine_no_update_message(true, "assistant", "[[no-update]] but"), P("assistant", "[[no-update]] but"));
}

TEST_F(Reply, DeltaBufferCapAndTasksOutsideThreads) {
  engine.core().live_text_buffers.with([&](auto& b) { b[task.id] = std::string(40000, 'x'); });
  emit_delta_event(engine.core(), task, "more");
  EXPECT_EQ(engine.core().live_text_buffers.snapshot()[task.id].size(), 40000u);
  run::Task loose = task;
  loose.thread_id.reset();
  engine.core().live_text_buffers.with([&](auto& b) { b[task.id] = ""; });
  emit_delta_event(engine.core(), loose, "seen");
  EXPECT_EQ(engine.core().live_text_buffers.snapshot()[task.id], "");
  ASSERT_EQ(engine.events().size(), 2u);
  EXPECT_EQ(json::write(engine.events()[1].payload), json::write(Json{{"agentId", "a1"}, {"taskId", task.id}, {"text", "seen"}}));
}

TEST_F(Reply, SessionIdSavedOncePerChange) {
  save_session_id(engine.core(), "a1", std::nullopt, "sess-1");
  save_session_id(engine.core(), "a1", std::nullopt, "sess-1");
  int agent_events = 0;
  for (const auto& e : engine.events()) agent_events += e.name == "agent://agent";
  EXPECT_EQ(agent_events, 1);
  save_session_id(engine.core(), "a1", 3, "sess-t");
  EXPECT_EQ(engine.value<std::string>("SELECT session_id FROM threads WHERE id = 3"), "sess-t");
  EXPECT_EQ(engine.value<std::string>("SELECT session_id FROM agents WHERE id = 'a1'"), "sess-1");
}

}  // namespace
}  // namespace pellakin::turn
