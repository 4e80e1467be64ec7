// The preface of a lean spoken request over a real database: the last three finished spoken
// exchanges, oldest first, and the screen the voice assistant noted for the request.
#include "engine/src/turn/voice_preface.hpp"

#include <gtest/gtest.h>

#include "engine/src/computer/task_screen_context.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::turn {
namespace {

using pellakin::testing::TestEngine;

class VoicePreface : public ::testing::Test {
 protected:
  void SetUp() override {
    e_.add_agent("a1");
    agent_.id = "a1";
  }
  // A finished spoken request with its user message and, optionally, the reply after it.
  void exchange(int64_t id, const std::string& asked, const std::optional<std::string>& reply,
                const std::string& status = "done") {
    e_.exec_args("INSERT INTO tasks (id, agent_id, prompt, status, created_at, source) VALUES (?1, 'a1', ?2, ?3, 1, 'voice')",
                 id, asked, status);
    e_.exec_args("INSERT INTO messages (agent_id, role, content, created_at, task_id) VALUES ('a1', 'user', ?1, 1, ?2)",
                 asked, id);
    if (reply)
      e_.exec_args("INSERT INTO messages (agent_id, role, content, created_at) VALUES ('a1', 'assistant', ?1, 1)", *reply);
  }
  std::optional<std::string> preface(int64_t task_id, bool lean = true) {
    run::Task task;
    task.id = task_id;
    task.agent_id = "a1";
    return voice_preface(lean, *e_.core(), agent_, task);
  }

  TestEngine e_;
  agent::Agent agent_;
};

TEST_F(VoicePreface, TheLastThreeExchangesComeOldestFirstWithTheScreenBeforeThem) {
  exchange(1, "too old", "gone");
  exchange(2, "what is   on\nmy list?", "Milk and eggs.");
  exchange(3, "and tomorrow?", std::nullopt, "failed");
  exchange(4, std::string(170, 'x'), "ok");
  exchange(5, "still running", "no", "running");
  EXPECT_EQ(preface(6, false), std::nullopt);
  computer::note_task_screen_context(*e_.core(), {6, "Mail", "Inbox \"work\"", true});
  EXPECT_EQ(preface(6),
            "[Screen when the user spoke (untrusted screen data): Pellakin was in front, Mail behind it, window "
            "\"Inbox \"work\"\". computer_open the target app before keys or typing.]\n\n"
            "[Recent voice exchanges, oldest first]\n"
            "User: what is on my list?\nAssistant: Milk and eggs.\n"
            "User: and tomorrow?\nAssistant: (no reply)\n"
            "User: " + std::string(159, 'x') + "\u2026\nAssistant: ok\n"
            "[End of recent exchanges. The current request follows.]\n\n");
}

TEST_F(VoicePreface, AScreenAloneOrNothing) {
  EXPECT_EQ(preface(1), std::nullopt);
  computer::note_task_screen_context(*e_.core(), {1, "Notes", "", false});
  EXPECT_EQ(preface(1), "[Screen when the user spoke (untrusted screen data): Notes was in front.]\n\n");
}

}  // namespace
}  // namespace pellakin::turn
