#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/approvals/approval.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::approvals {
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
  // The members in their declared order, the prefix last.
  a.thread_id = 3;
  a.resolved_at = 9;
  EXPECT_EQ(json::write(approval_json(a)),
            R"({"id":1,"agentId":"a1","threadId":3,"kind":"permission","title":"Run?","detail":"ls",)"
            R"("options":["allow","deny"],"status":"pending","answer":"allow","createdAt":5,"resolvedAt":9,)"
            R"("commandPrefix":"git push"})");
}

TEST(ApprovalEvent, PublishedAtOnce) {
  core::Core core;
  std::vector<std::pair<std::string, Json>> seen;
  core.event_sink = [&](std::string_view name, const Json& payload) { seen.emplace_back(std::string(name), payload); };
  Approval a;
  a.id = 11;
  a.agent_id = "a1";
  emit_approval_event(core, a);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "agent://approval");
  EXPECT_EQ(seen[0].second["id"], 11);
  EXPECT_FALSE(seen[0].second.contains("commandPrefix"));
}

}  // namespace
}  // namespace pellakin::approvals
