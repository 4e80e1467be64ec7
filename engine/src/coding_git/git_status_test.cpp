#include "engine/src/coding_git/git_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::coding_git {
namespace {

// The status reply's bytes: members in their declared order, absent texts null, the file
// codes as one-letter texts.
TEST(GitStatusJson, WritesEveryMemberInItsPlace) {
  GitStatus s;
  s.is_repo = true;
  s.branch = "main";
  s.upstream = std::nullopt;
  s.ahead = 2;
  s.behind = 1;
  s.files.push_back(StatusFile{"b.txt", "a.txt", 'R', '.', 3, 4, false});
  s.files.push_back(StatusFile{"img.png", std::nullopt, '?', '?', 0, 0, true});
  s.truncated = true;
  s.gh_ready = true;
  s.head = "abc123";
  EXPECT_EQ(json::write(git_status_json(s)),
            R"({"isRepo":true,"branch":"main","detached":false,"upstream":null,"ahead":2,"behind":1,"files":[)"
            R"({"path":"b.txt","oldPath":"a.txt","index":"R","worktree":".","add":3,"del":4,"binary":false},)"
            R"({"path":"img.png","oldPath":null,"index":"?","worktree":"?","add":0,"del":0,"binary":true}],)"
            R"("truncated":true,"clean":false,"merging":false,"ghReady":true,"head":"abc123"})");
}

}  // namespace
}  // namespace pellakin::coding_git
