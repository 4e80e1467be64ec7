#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/coding_git/approval.hpp"

namespace pellakin::coding_git {
namespace {

TEST(ApprovalJson, CommandPrefixOnlyWhenPresent) {
  Approval a{.id = 1, .agent_id = "a1", .kind = "permission", .title = "Run?", .detail = "ls", .options = {"allow", "deny"},
             .status = "pending", .created_at = 5};
  EXPECT_EQ(json::write_sorted(approval_json(a)),
            R"({"agentId":"a1","answer":null,"createdAt":5,"detail":"ls","id":1,"kind":"permission",)"
            R"("options":["allow","deny"],"resolvedAt":null,"status":"pending","threadId":null,"title":"Run?"})");
  a.command_prefix = "git push";
  a.answer = "allow";
  Json j = approval_json(a);
  EXPECT_EQ(j["commandPrefix"], "git push");
  EXPECT_EQ(j["answer"], "allow");
}

}  // namespace
}  // namespace pellakin::coding_git
