#include "engine/src/turn/claude/hook_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/text/shell_word.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/turn/prompt_notes.hpp"

namespace pellakin::turn {
namespace {

TEST(HookSettings, QuotedCommandRunsAsOneShellWord) {
  testing::TempDir dir;
  std::string path = (dir / "it's here" / "pellakin").string();
  std::string quoted = text::shell_quote(path);
  auto out = process::run(process::Command("/bin/sh").args({"-c", "printf '%s|' " + quoted + " hook check"}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, path + "|hook|check|");

  auto doc = hook_settings_document("/e", kNoToolsMatcher);
  EXPECT_EQ(json::write_sorted(doc),
            R"({"hooks":{"PostToolUse":[{"hooks":[{"command":"'/e' hook check","timeout":10,"type":"command"}],"matcher":"Bash"}],)"
            R"("PostToolUseFailure":[{"hooks":[{"command":"'/e' hook check","timeout":10,"type":"command"}],"matcher":"Bash"}],)"
            R"("PreToolUse":[{"hooks":[{"command":"'/e' hook check","timeout":600,"type":"command"}],"matcher":"*"}]}})");
}

TEST(HookSettings, FileIsWrittenOnceAndReplacedWhenStale) {
  testing::TempDir dir;
  auto doc = hook_settings_document("/e", kHookMatcher);
  auto first = write_run_settings_file(dir.path(), "settings.json", doc);
  ASSERT_TRUE(first);
  struct stat before {}, after {};
  ::stat(first->c_str(), &before);
  auto again = write_run_settings_file(dir.path(), "settings.json", doc);
  ASSERT_TRUE(again);
  ::stat(again->c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // untouched

  // Another engine path: replaced, 0600 whatever the old mode was.
  ::chmod(first->c_str(), 0666);
  auto stale = write_run_settings_file(dir.path(), "settings.json", hook_settings_document("/new", kHookMatcher));
  ASSERT_TRUE(stale);
  ::stat(stale->c_str(), &after);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_NE(fs::read_file(*stale)->find("'/new' hook check"), std::string::npos);
}

TEST(PromptNotes, TextsAreWhole) {
  EXPECT_EQ(kExploreWorkerSet.size(), 1322u);
  EXPECT_EQ(kExploreHelperSet.size(), 1417u);
  EXPECT_EQ(kExploreWorkerReviewerSet.size(), 1963u);
  EXPECT_EQ(kReviewerSet.size(), 642u);
  EXPECT_EQ(kComputerSubagentPrompt.size(), 3875u);
  EXPECT_EQ(kComputerDelegationNote.size(), 1108u);
  EXPECT_EQ(kVoicePrompt.size(), 424u);
  EXPECT_EQ(kWholeComputerNote.size(), 1272u);
  for (auto set : {kExploreWorkerSet, kExploreHelperSet, kExploreWorkerReviewerSet, kReviewerSet}) {
    auto parsed = json::parse(set);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(json::write(*parsed), set);
  }
  EXPECT_EQ(kFastWorkNote.find("npm"), std::string_view::npos);
}

}  // namespace
}  // namespace pellakin::turn
