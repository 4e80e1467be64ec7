#include "engine/src/run/system_prompt.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs/files.hpp"
#include "base/text/shell_word.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/testing/run_fixture.hpp"

namespace pellakin::run {
namespace {

using pellakin::testing::RunFixture;

agent::Agent claude_agent() {
  agent::Agent a;
  a.id = "a";
  a.provider = "claude";
  a.access = "edit";
  return a;
}

void add_memory(RunFixture& f, const std::string& text, const std::string& inclusion) {
  f.core().with_db([&](sqlite::Database& db) {
    (void)db.execute("INSERT INTO memories (agent_id, text, inclusion, origin, created_at, updated_at) "
                     "VALUES ('a', ?1, ?2, 'user', 1, 1)",
                     text, inclusion);
  });
}

TEST(AgentSystemPrompt, PiecesInOrderAndOnlyForAClaudeAgentThatMayWrite) {
  RunFixture f;
  f.add_agent("a");
  db::Settings settings;
  auto agent = claude_agent();
  EXPECT_EQ(agent_system_prompt(f.core(), agent, settings, {}), std::nullopt);

  add_memory(f, "  likes\n\n short   answers, pin 55118-kettle ", "essential");
  rt::register_secrets(std::string("55118-kettle"));  // made a secret after the memory was stored
  add_memory(f, "hidden", "searchable");
  agent.persona = "A careful reviewer.";
  agent.collab = true;
  agent.computer.enabled = true;
  auto full = agent_system_prompt(f.core(), agent, settings, {}).value();
  EXPECT_EQ(full.find("A careful reviewer.\n\nMemories\n- likes short answers, pin [REDACTED]\nMore searchable memories exist"), 0u);
  auto teammates = full.find("You can work with teammate agents");
  auto computer = full.find("You can use this Mac with the mcp__pellakin__computer_* tools.");
  EXPECT_NE(teammates, std::string::npos);
  EXPECT_GT(computer, teammates);

  for (auto change : {+[](agent::Agent& a) { a.provider = "codex"; }, +[](agent::Agent& a) { a.access = "readonly"; }}) {
    auto other = agent;
    change(other);
    EXPECT_EQ(agent_system_prompt(f.core(), other, settings, {}), "A careful reviewer.\n\nMemories\n- likes short answers, pin [REDACTED]");
  }
}

TEST(AgentSystemPrompt, MemoriesStopAtTheFirstThatDoesNotFit) {
  RunFixture f;
  f.add_agent("a");
  add_memory(f, "first", "essential");
  add_memory(f, std::string(6200, 'x'), "essential");
  add_memory(f, "short but later", "essential");
  EXPECT_EQ(memories_prompt_piece(f.core(), "a", true, {}), "Memories\n- first");
}

// One the service synced (or an older engine stored) with a NUL would fail every launch.
TEST(AgentSystemPrompt, AMemoryWithANulReachesThePromptWithASpace) {
  RunFixture f;
  f.add_agent("a");
  add_memory(f, std::string("likes\0tea", 9), "essential");
  EXPECT_EQ(memories_prompt_piece(f.core(), "a", true, {}), "Memories\n- likes tea");
}

TEST(AgentSystemPrompt, TheWebReaderIsQuotedAndNamesOnlyAProfileFolderInsideTheProfiles) {
  RunFixture f;
  auto bin = f.core().data_dir / "my tools" / "it's";
  std::filesystem::create_directories(bin);
  auto program = bin / "vorn";
  ASSERT_TRUE(fs::write_file_atomic(program, "#!/bin/sh\n", 0755));
  db::Settings settings;
  settings.browser = "vorn";
  settings.browser_path = program.string();
  auto agent = claude_agent();
  auto quoted = text::shell_word(program.string());
  EXPECT_EQ(quoted.front(), '\'');
  EXPECT_NE(quoted.find("it'\\''s/vorn'"), std::string::npos);
  EXPECT_EQ(text::shell_word("/usr/bin/vorn-1.2_x+y"), "/usr/bin/vorn-1.2_x+y");

  auto plain = agent_system_prompt(f.core(), agent, settings, {}).value();
  EXPECT_EQ(plain.find("To read web pages, use your shell tool to run: " + quoted +
                       " fetch --dump markdown --wait-until done <url>\nPrefer it"),
            0u);

  std::filesystem::create_directories(f.core().data_dir / "browser-profiles" / "work");
  std::filesystem::create_directories(f.core().data_dir / "outside");
  agent.browser_profile = "work";
  auto profiled = agent_system_prompt(f.core(), agent, settings, {}).value();
  auto folder = text::shell_word((f.core().data_dir / "browser-profiles" / "work").string());
  EXPECT_NE(profiled.find(quoted + " fetch --profile-dir " + folder + " --dump markdown"), std::string::npos);
  for (std::string bad : {"../outside", "..", "missing", "a/b"}) {
    agent.browser_profile = bad;
    EXPECT_EQ(browser_profile_dir(f.core(), agent), std::nullopt) << bad;
  }
  settings.browser = "chrome";
  EXPECT_EQ(agent_system_prompt(f.core(), agent, settings, {}), std::nullopt);
}

}  // namespace
}  // namespace pellakin::run
