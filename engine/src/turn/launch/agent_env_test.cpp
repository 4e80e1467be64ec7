#include "engine/src/turn/launch/agent_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::turn {
namespace {

TEST(AgentEnv, CompactionWindow) {
  struct Case {
    int64_t threshold;
    uint64_t window, percent;
  } cases[] = {{70000, 100000, 70}, {150000, 166666, 90}, {45000, 100000, 45}, {100, 100000, 1},
               {INT64_MAX, static_cast<uint64_t>(INT64_MAX) / 9 * 10 + 7, 90}};
  for (const auto& c : cases) {
    EXPECT_EQ(compaction_window(c.threshold), std::make_pair(c.window, c.percent)) << c.threshold;
  }
}

TEST(AgentEnv, ScrubScriptIsWrittenPrivatelyAndUntrustedFilesAreReplaced) {
  testing::TempDir dir;
  auto script = ensure_scrub_script(dir.path());
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, dir / "launch" / "env-scrub.sh");
  EXPECT_EQ(fs::read_file(*script).value(), "unset BUN_JSC_gcMaxHeapSize MIMALLOC_PURGE_DELAY\n");
  EXPECT_EQ(fs::read_file(*script)->size(), 49u);

  // A readable copy or another text is written anew with mode 0600.
  ::chmod(script->c_str(), 0644);
  ASSERT_TRUE(ensure_scrub_script(dir.path()));
  struct stat st {};
  ::stat(script->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once read back, the file is checked by its inode, size and change time: an edit in place
  // that keeps the first two is still seen and undone.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its change time now lies before the check
  ASSERT_TRUE(ensure_scrub_script(dir.path()));
  const auto ino = st.st_ino;
  {
    std::fstream edit(*script, std::ios::in | std::ios::out);
    edit << "unset BUN_JSC_gcMaxHeapSize MIMALLOC_PURGE_DELAX\n";
  }
  ::stat(script->c_str(), &st);
  ASSERT_EQ(st.st_ino, ino);
  ASSERT_TRUE(ensure_scrub_script(dir.path()));
  EXPECT_EQ(fs::read_file(*script).value(), "unset BUN_JSC_gcMaxHeapSize MIMALLOC_PURGE_DELAY\n");

  // A folder of ours with loose bits is tightened; a link in its place is never used.
  ::chmod((dir / "launch").c_str(), 0755);
  ASSERT_TRUE(ensure_scrub_script(dir.path()));
  ::stat((dir / "launch").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  testing::TempDir other;
  std::filesystem::create_directory(other / "target", dir.path());
  std::filesystem::create_directory_symlink(other / "target", other / "launch");
  EXPECT_FALSE(ensure_scrub_script(other.path()));
  EXPECT_FALSE(std::filesystem::exists(other / "target" / "env-scrub.sh"));
}

TEST(AgentEnv, StepsOnTheCommand) {
  testing::TempDir dir;
  agent::Agent a;
  a.provider = "claude";
  a.coding.enabled = true;  // isolated settings by default
  process::Command command("/bin/true");
  command.env("ANTHROPIC_MODEL", "m").env("PELLAKIN_ONLY_SUBAGENTS", "x").env("CLAUDE_CODE_PROMPT_CACHE_TTL", "1h");
  command.env("SSH_AUTH_SOCK", "/s").env("CLAUDE_CODE_AUTO_COMPACT_WINDOW", "5");
  AgentEnvInput in;
  in.cache_ttl = "auto";
  in.connector_agent = true;
  in.ssh_agent = false;
  apply_agent_env(command, dir.path(), a, in);
  for (const char* gone : {"ANTHROPIC_MODEL", "PELLAKIN_ONLY_SUBAGENTS", "CLAUDE_CODE_PROMPT_CACHE_TTL", "SSH_AUTH_SOCK",
                           "CLAUDE_CODE_AUTO_COMPACT_WINDOW"}) {
    EXPECT_FALSE(command.env_value(gone)) << gone;
  }
  EXPECT_EQ(command.env_value("CLAUDE_ENV_FILE"), (dir / "launch" / "env-scrub.sh").string());

  // An agent program started with its own env file keeps it, and gets no memory tuning.
  process::Command own("/bin/true");
  own.env("CLAUDE_ENV_FILE", "/mine");
  AgentEnvInput coding;
  coding.connector_agent = true;
  coding.connector_coding_record = true;
  coding.compact_in_run = 70000;
  coding.only_subagents = true;
  apply_agent_env(own, dir.path(), a, coding);
  EXPECT_EQ(own.env_value("CLAUDE_ENV_FILE"), "/mine");
  EXPECT_FALSE(own.env_value("BUN_JSC_gcMaxHeapSize"));
  EXPECT_EQ(own.env_value("CLAUDE_CODE_AUTO_COMPACT_WINDOW"), "100000");
  EXPECT_EQ(own.env_value("CLAUDE_AUTOCOMPACT_PCT_OVERRIDE"), "70");
  EXPECT_EQ(own.env_value("PELLAKIN_ONLY_SUBAGENTS"), "computer");
}

}  // namespace
}  // namespace pellakin::turn
