#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/coding_git/git_reads.hpp"
#include "engine/src/coding_git/git_commit.hpp"
#include "engine/src/coding_git/git_push.hpp"

namespace pellakin::coding_git {
namespace {

TEST(CommitMessage, TheSubjectIsEverythingBeforeTheFirstBlankLine) {
  struct Case {
    std::string message;
    std::string subject;
    std::optional<std::string> body;
  };
  std::vector<Case> cases = {
      {"  Fix bug  \n\n  detail  ", "Fix bug", "detail"},
      {"one\r\ntwo\r\n\r\nbody line\r\n  indented", "one two", "body line\n  indented"},
      {"only subject", "only subject", std::nullopt},
      {"subject\n\n   \n", "subject", std::nullopt},
  };
  for (const auto& c : cases) {
    auto split = split_commit_message(c.message);
    ASSERT_TRUE(split) << c.message;
    EXPECT_EQ(split->subject, c.subject) << c.message;
    EXPECT_EQ(split->body, c.body) << c.message;
  }
  auto blank = split_commit_message(" \n\t\n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Commit message must not be blank");
}

TEST(PushRefusal, OnlyAMissingHistoryCountsAsNonFastForward) {
  EXPECT_TRUE(is_non_fast_forward(" ! [rejected]        main -> main (fetch first)"));
  EXPECT_TRUE(is_non_fast_forward(" ! [rejected] main -> main (non-fast-forward)"));
  EXPECT_TRUE(is_non_fast_forward("Updates were rejected... fetch first"));
  // Every refused push ends with this line, a hook's refusal too.
  EXPECT_FALSE(is_non_fast_forward("error: failed to push some refs to 'origin'"));
  EXPECT_FALSE(is_non_fast_forward(" ! [remote rejected] main -> main (pre-receive hook declined)"));
  EXPECT_EQ(literal_pathspecs({"a b.txt", ":odd"}), (std::vector<std::string>{":(top,literal)a b.txt", ":(top,literal):odd"}));
}

TEST(GitLines, BranchAndLogRecordsAreReadOrSkipped) {
  auto local = parse_branch_line("*\x1frefs/heads/main\x1fmain\x1forigin/main\x1f" "abc1234");
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (BranchEntry{"main", true, "origin/main", "abc1234", false}));
  auto remote = parse_branch_line(" \x1frefs/remotes/origin/dev\x1forigin/dev\x1f\x1f" "def5678");
  ASSERT_TRUE(remote);
  EXPECT_EQ(*remote, (BranchEntry{"origin/dev", false, std::nullopt, "def5678", true}));
  EXPECT_FALSE(parse_branch_line(" \x1frefs/remotes/origin/HEAD\x1forigin\x1f\x1f" "def5678"));
  EXPECT_FALSE(parse_branch_line("*\x1frefs/heads/main\x1fmain"));

  auto entry = parse_log_record("\n\nabc\x1f" "Ann\x1f" "1700000000\x1f" "Fix it");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (LogEntry{"abc", "Fix it", "Ann", 1700000000000}));
  EXPECT_FALSE(parse_log_record("abc\x1f" "Ann\x1fsoon\x1f" "Fix it"));
  EXPECT_FALSE(parse_log_record("abc\x1f" "Ann\x1f" "17"));
  auto secret = parse_log_record("abc\x1f" "Ann\x1f" "1\x1fuse ghp_abcdefghijklmnopqrstuvwxyz0123456789 now");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->subject.find("ghp_"), std::string::npos);
  EXPECT_EQ(secret->sha, "abc");
}

TEST(GitLines, BranchAndLogRepliesKeepTheirMembersInOrder) {
  EXPECT_EQ(json::write(branch_json({"main", true, "origin/main", "abc1234", false})),
            R"({"name":"main","current":true,"upstream":"origin/main","sha":"abc1234","remote":false})");
  EXPECT_EQ(json::write(branch_json({"origin/dev", false, std::nullopt, "def5678", true})),
            R"({"name":"origin/dev","current":false,"upstream":null,"sha":"def5678","remote":true})");
  EXPECT_EQ(json::write(log_json({"abc", "Fix \"it\"", "Ann", 1700000000000})),
            R"({"sha":"abc","subject":"Fix \"it\"","author":"Ann","at":1700000000000})");
}

}  // namespace
}  // namespace pellakin::coding_git
