#include "engine/src/chat/prompt_queue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/chat_engine.hpp"
#include "engine/src/core/notify.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::chat {
namespace {

using pellakin::testing::ChatEngine;

ThreadPrompt prompt_for(std::string agent, std::string content, std::optional<int64_t> thread = std::nullopt) {
  ThreadPrompt p;
  p.agent_id = std::move(agent);
  p.content = std::move(content);
  p.thread_id = thread;
  return p;
}

void stage(ChatEngine& e, int64_t id, const std::string& agent, const std::string& name) {
  auto r = e.db().execute(
      "INSERT INTO attachments (id, agent_id, name, mime, size, kind, created_at) VALUES (?1, ?2, ?3, 'text/plain', 1, "
      "'file', 0)",
      id, agent, name);
  ASSERT_TRUE(r) << r.error().message;
}

int64_t rows(ChatEngine& e, const std::string& table) { return e.value("SELECT COUNT(*) FROM " + table); }

TEST(PromptQueue, FirstPromptOfAThreadWithAnAttachment) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_thread(1, "a1");
  stage(e, 5, "a1", "plan.pdf");
  auto notifier = std::make_shared<core::Notify>();
  e.core().run_loop_notifiers.with([&](auto& map) { map["a1"] = notifier; });

  auto p = prompt_for("a1", "   ", 1);
  p.attachment_ids = {5, 5};
  p.effort = core::EffortChoice{"high", true};
  p.no_secrets = true;
  auto task = queue_thread_prompt(e.core(), p);
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->status, "queued");
  EXPECT_EQ(task->thread_id, 1);
  EXPECT_EQ(task->prompt, "   ");

  // Message, task and attachment are linked.
  int64_t message = e.value("SELECT id FROM messages WHERE task_id = ?1", task->id);
  EXPECT_EQ(e.value<std::string>("SELECT content FROM messages WHERE id = ?1", message), "   ");
  EXPECT_EQ(e.value("SELECT message_id FROM attachments WHERE id = 5"), message);
  EXPECT_EQ(e.value("SELECT no_secrets FROM tasks WHERE id = ?1", task->id), 1);
  EXPECT_EQ(e.value<std::string>("SELECT title FROM threads WHERE id = 1"), "plan.pdf");
  EXPECT_EQ(core::task_effort(e.core().task_effort_overrides, task->id), (core::EffortChoice{"high", true}));
  EXPECT_TRUE(e.core().prompt_task_ids.ids.contains(task->id));

  ASSERT_EQ(e.event_names(), (std::vector<std::string>{"agent://message", "agent://thread", "agent://task"}));
  const Json m = e.events()[0].payload;
  EXPECT_EQ(m["id"], message);
  ASSERT_EQ(m["attachments"].size(), 1u);
  EXPECT_EQ(m["attachments"][0]["messageId"], message);
  EXPECT_EQ(e.events()[1].payload["title"], "plan.pdf");
  EXPECT_EQ(e.events()[1].payload["updatedAt"], m["createdAt"]);
  EXPECT_EQ(e.events()[2].payload["id"], task->id);
  EXPECT_TRUE(notifier->wait_for(std::chrono::milliseconds(0)));  // the signal was kept for the loop

  // A later prompt keeps the title and sends no thread event.
  e.clear_events();
  ASSERT_TRUE(queue_thread_prompt(e.core(), prompt_for("a1", "Second\nprompt", 1)));
  EXPECT_EQ(e.event_names(), (std::vector<std::string>{"agent://message", "agent://task"}));
  EXPECT_EQ(e.value<std::string>("SELECT title FROM threads WHERE id = 1"), "plan.pdf");
}

TEST(PromptQueue, AutoTitleFromTheFirstLine) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_thread(1, "a1");
  ASSERT_TRUE(queue_thread_prompt(e.core(), prompt_for("a1", "\n  \nFix the login page  \nthen more", 1)));
  EXPECT_EQ(e.value<std::string>("SELECT title FROM threads WHERE id = 1"), "Fix the login page");
  EXPECT_FALSE(e.core().task_effort_overrides.by_task.size());
}

TEST(PromptQueue, UsedAttachmentIsRefusedAndNothingStays) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_agent("a2");
  e.add_thread(1, "a1");
  stage(e, 5, "a1", "a.txt");
  stage(e, 6, "a2", "theirs.txt");
  auto p = prompt_for("a1", "with file", 1);
  p.attachment_ids = {5};
  ASSERT_TRUE(queue_thread_prompt(e.core(), p));
  int64_t messages = rows(e, "messages"), tasks = rows(e, "tasks");
  std::string title = e.value<std::string>("SELECT title FROM threads WHERE id = 1");
  int64_t linked = e.value("SELECT message_id FROM attachments WHERE id = 5");
  e.clear_events();

  auto again = queue_thread_prompt(e.core(), p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Unknown attachment");
  p.attachment_ids = {6};  // another agent's
  EXPECT_EQ(queue_thread_prompt(e.core(), p).error(), "Unknown attachment");
  EXPECT_EQ(rows(e, "messages"), messages);
  EXPECT_EQ(rows(e, "tasks"), tasks);
  EXPECT_EQ(e.value<std::string>("SELECT title FROM threads WHERE id = 1"), title);
  EXPECT_EQ(e.value("SELECT message_id FROM attachments WHERE id = 5"), linked);
  EXPECT_TRUE(e.events().empty());
  EXPECT_EQ(e.core().prompt_task_ids.ids.size(), 1u);
}

TEST(PromptQueue, RefusedBeforeAnythingIsWritten) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_agent("a2");
  e.add_thread(1, "a1", ", archived", ", 1");
  e.add_thread(2, "a2");
  for (int64_t id = 1; id <= 11; ++id) stage(e, id, "a1", "f" + std::to_string(id));

  struct Case {
    ThreadPrompt prompt;
    std::string error;
  };
  auto with_ids = [](ThreadPrompt p, std::vector<int64_t> ids) {
    p.attachment_ids = std::move(ids);
    return p;
  };
  std::vector<Case> cases = {
      {prompt_for("a1", " \n\t "), "content must not be blank"},
      {prompt_for("a1", std::string(kMaxMessageBytes + 1, 'x')), "content is longer than 4MB"},
      {with_ids(prompt_for("a1", "x"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), "Too many attachments"},
      {prompt_for("nobody", "x"), "agent not found"},
      {prompt_for("a1", "x", 1), "Unknown thread"},  // archived
      {prompt_for("a1", "x", 2), "Unknown thread"},  // another agent's
      {prompt_for("a1", "x", 404), "Unknown thread"},
  };
  for (const auto& c : cases) {
    auto r = queue_thread_prompt(e.core(), c.prompt);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(rows(e, "messages"), 0);
  EXPECT_EQ(rows(e, "tasks"), 0);
  EXPECT_TRUE(e.events().empty());

  // Eleven ids of which two are equal count as ten.
  auto ten = queue_thread_prompt(e.core(), with_ids(prompt_for("a1", "x"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1}));
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(e.value("SELECT COUNT(*) FROM attachments WHERE message_id IS NOT NULL"), 10);
  EXPECT_TRUE(queue_thread_prompt(e.core(), prompt_for("a1", std::string(kMaxMessageBytes, 'x'))));
}

TEST(PromptQueue, RepliesSecretsAndEfforts) {
  ChatEngine e;
  e.add_agent("a1");
  e.add_thread(1, "a1");
  e.add_thread(2, "a1");
  e.exec("INSERT INTO messages (id, agent_id, role, content, created_at, thread_id) VALUES "
         "(50, 'a1', 'assistant', 'in one', 0, 1), (51, 'a1', 'assistant', 'in two', 0, 2)");
  rt::register_secrets(std::string("prompt-secret-77"));

  auto p = prompt_for("a1", "use prompt-secret-77 please", 1);
  p.reply_to = 51;  // another thread: dropped
  p.effort = core::EffortChoice{"xhigh", false};
  auto task = queue_thread_prompt(e.core(), p);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->prompt, "use [REDACTED] please");
  EXPECT_EQ(e.value<std::string>("SELECT content FROM messages WHERE task_id = ?1", task->id), "use [REDACTED] please");
  EXPECT_EQ(e.value<std::optional<int64_t>>("SELECT reply_to FROM messages WHERE task_id = ?1", task->id),
            std::nullopt);
  EXPECT_EQ(e.value("SELECT no_secrets FROM tasks WHERE id = ?1", task->id), 0);
  EXPECT_FALSE(core::task_effort(e.core().task_effort_overrides, task->id));
  EXPECT_EQ(e.events()[0].payload["content"], "use [REDACTED] please");
  EXPECT_EQ(e.events()[0].payload["replyTo"], nullptr);

  p.reply_to = 50;
  e.clear_events();
  auto replied = queue_thread_prompt(e.core(), p);
  ASSERT_TRUE(replied);
  EXPECT_EQ(e.value("SELECT reply_to FROM messages WHERE task_id = ?1", replied->id), 50);
  EXPECT_EQ(e.events()[0].payload["replyTo"], 50);
}

}  // namespace
}  // namespace pellakin::chat
