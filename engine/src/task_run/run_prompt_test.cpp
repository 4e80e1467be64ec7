// Assembling what the agent program receives, on a real engine database and attachment files.
#include "engine/src/task_run/run_prompt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "base/json/json.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/pipeline/run_prompt_texts.hpp"
#include "engine/testing/chat_engine.hpp"
#include "engine/testing/run_fixture.hpp"
#include "engine/testing/task_row.hpp"

namespace pellakin::task_run {
namespace {

using pellakin::testing::RunFixture;

struct PromptCase {
  PromptCase() {
    f.add_agent("a");
    agent.id = "a";
    agent.provider = "claude";
    agent.session_id = "s1";
    agent.savers.brevity = "off";
  }
  run::Task task(int64_t id) {
    return pellakin::testing::task_row(f.core(), id);
  }
  RunPrompt assemble(int64_t id, bool claude) {
    return rt::block_on(assemble_run_prompt(f.ptr(), task(id), agent, claude));
  }
  // An attachment of the task's message, its file written with `size` bytes (a PNG head first).
  std::string attach(int64_t task_id, const std::string& name, const std::string& kind, int64_t size) {
    int64_t message = f.core().with_db([&](sqlite::Database& db) {
      return db.query_value<int64_t>(
                   "INSERT INTO messages (agent_id, role, content, created_at, task_id) VALUES ('a', 'user', 'x', 1, ?1) "
                   "RETURNING id",
                   task_id)
          .value()
          .value();
    });
    chat::Attachment a = f.core().with_db([&](sqlite::Database& db) {
      int64_t id = db.query_value<int64_t>(
                         "INSERT INTO attachments (agent_id, message_id, name, mime, size, kind, created_at) VALUES "
                         "('a', ?1, ?2, 'image/png', ?3, ?4, 1) RETURNING id",
                         message, name, size, kind)
                       .value()
                       .value();
      chat::Attachment out;
      out.id = id;
      out.agent_id = "a";
      out.name = name;
      return out;
    });
    auto path = chat::attachment_file_path(f.core().data_dir, a);
    std::filesystem::create_directories(path.parent_path());
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes.resize(static_cast<std::size_t>(size), '\0');
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  RunFixture f;
  agent::Agent agent;
};

int image_blocks(const std::string& line) {
  auto v = json::parse(line).value();
  int n = 0;
  for (const auto& block : v["message"]["content"]) n += block["type"] == "image";
  return n;
}

TEST(RunPrompt, PlanTextComesFirstForProgramsWithoutAPlanMode) {
  PromptCase c;
  int64_t thread = c.f.add_thread("a");
  c.f.exec("UPDATE threads SET interaction = 'plan'");
  int64_t task = c.f.add_task("a", thread, "fix it");
  c.f.exec("UPDATE tasks SET source = 'voice'");
  std::string path = c.attach(task, "shot.png", "image", 100);
  auto codex = c.assemble(task, false);
  EXPECT_EQ(codex.text, std::string(pipeline::PLAN_MODE_TEXT) + "\n\nfix it\n\nAttached files:\n- " + path +
                            " (image/png, 100 bytes)\n\n" + std::string(pipeline::VOICE_REPLY_TEXT));
  EXPECT_FALSE(codex.user_line);
  EXPECT_FALSE(codex.attachments_dir);
  // claude keeps its own plan mode: no plan text, but the image and the folder it may read.
  auto claude = c.assemble(task, true);
  EXPECT_TRUE(claude.text.starts_with("fix it\n\nAttached files:")) << claude.text;
  ASSERT_TRUE(claude.user_line);
  EXPECT_EQ(image_blocks(*claude.user_line), 1);
  EXPECT_EQ(claude.attachments_dir, (c.f.core().data_dir / "attachments" / "a").string());
}

TEST(RunPrompt, ImagesUpToFiveMebibytesAreSentLargerOnesOnlyListed) {
  PromptCase c;
  int64_t task = c.f.add_task("a", std::nullopt, "   ");
  c.attach(task, "big.png", "image", max_image_bytes);
  c.attach(task, "bigger.png", "image", max_image_bytes + 1);
  auto p = c.assemble(task, true);
  EXPECT_TRUE(p.text.starts_with("Attached files:\n- ")) << p.text.substr(0, 40);
  EXPECT_NE(p.text.find("(image/png, 5242881 bytes)"), std::string::npos);
  EXPECT_EQ(image_blocks(*p.user_line), 1);
}

TEST(RunPrompt, TheBrevityBlockComesAgainEveryEighthTaskOfAChat) {
  PromptCase c;
  c.agent.savers.brevity = "brief";
  std::vector<int64_t> tasks;
  for (int i = 0; i < 11; ++i) tasks.push_back(c.f.add_task("a"));
  c.f.exec("INSERT INTO saver_state (agent_id, thread_key, level, sent_count) VALUES ('a', 0, 'brief', 3)");
  const std::string block = "\n\n" + std::string(pipeline::BRIEF_STANDING_TEXT[0]) + "\n" +
                            std::string(pipeline::BRIEF_STANDING_TEXT[1]);
  EXPECT_EQ(c.assemble(tasks[9], true).text, "do it");  // the 10th task: 7 after the 3rd
  EXPECT_EQ(c.assemble(tasks[10], true).text, "do it" + block);
  EXPECT_EQ(c.f.count("SELECT sent_count FROM saver_state WHERE agent_id = 'a'"), 11);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE saver_brevity = 'brief'"), 2);
  // A conversation without a session yet always gets it.
  c.agent.session_id.reset();
  EXPECT_EQ(c.assemble(tasks[10], true).text, "do it" + block);
}

TEST(RunPrompt, TheMemoryReviewAndACompactionRunWithoutSavers) {
  PromptCase c;
  c.agent.savers.brevity = "brief";
  c.agent.session_id.reset();
  int64_t review = c.f.add_task("a", std::nullopt, std::string(pipeline::MEMORY_REVIEW_PROMPT));
  auto p = c.assemble(review, true);
  EXPECT_TRUE(p.quiet);
  EXPECT_EQ(p.text, std::string(pipeline::MEMORY_REVIEW_PROMPT) + "\n\n" + std::string(pipeline::NO_UPDATE_TEXT));
  int64_t compact = c.f.add_task("a", std::nullopt, "/compact");
  EXPECT_EQ(c.assemble(compact, true).text, "/compact");
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM tasks WHERE saver_brevity = 'off'"), 2);
  EXPECT_EQ(c.f.count("SELECT COUNT(*) FROM saver_state"), 0);
}

TEST(SaverState, ReadAndResendRule) {
  pellakin::testing::ChatEngine engine;
  engine.add_agent("a1");
  engine.exec("INSERT INTO saver_state (agent_id, thread_key, level, sent_count) VALUES ('a1', 0, 'lean', 3)");
  auto st = engine.db().prepare("SELECT level, sent_count FROM saver_state WHERE agent_id = ?1 AND thread_key = ?2");
  ASSERT_TRUE(st);
  auto row = read_saver_state(*st, "a1", 0);
  ASSERT_TRUE(row);
  ASSERT_TRUE(*row);
  EXPECT_EQ(**row, (SaverRow{"lean", 3}));
  auto none = read_saver_state(*st, "a1", 7);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  for (int turn = 4; turn <= 10; ++turn) EXPECT_FALSE(saver_resend_due(*row, "lean", turn)) << turn;
  EXPECT_TRUE(saver_resend_due(*row, "lean", 11));
  EXPECT_TRUE(saver_resend_due(*row, "full", 5));
  EXPECT_TRUE(saver_resend_due(std::nullopt, "lean", 1));
}

}  // namespace
}  // namespace pellakin::task_run
