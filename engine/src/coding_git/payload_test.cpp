#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/coding_git/approval.hpp"
#include "engine/src/coding_git/message.hpp"

namespace pellakin::coding_git {
namespace {

TEST(MessageJson, EmptyPartsAndFullParts) {
  Message bare{.id = 3, .agent_id = "a1", .role = "user", .content = "hi", .created_at = 9};
  EXPECT_EQ(json::write_sorted(write_message_json(bare)),
            R"({"agentId":"a1","attachments":[],"compaction":null,"content":"hi","createdAt":9,"id":3,)"
            R"("meta":null,"reaction":null,"replyTo":null,"role":"user","step":null,"threadId":null})");

  Message full = bare;
  full.thread_id = 5;
  full.reply_to = 2;
  full.reaction = "+1";
  full.step = MessageStep{"Bash", "tool", "done", 12, std::nullopt};
  full.compaction = Compaction{100, 40};
  full.meta = MessageMeta{{Denial{"rm -rf x", std::nullopt}, Denial{"curl", "Bash"}}};
  full.attachments = {Attachment{7, "a1", 3, "r.pdf", "application/pdf", 10, "file", 8},
                      Attachment{8, "a1", std::nullopt, "s.png", "image/png", 1, "image", 8}};
  Json j = write_message_json(full);
  // Declared order for command answers.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agentId", "role", "content", "createdAt", "reaction", "threadId",
                                            "attachments", "step", "replyTo", "compaction", "meta"}));
  EXPECT_EQ(json::write(j["step"]), R"({"kind":"tool","name":"Bash","status":"done","durationMs":12,"parentId":null})");
  EXPECT_EQ(json::write(j["attachments"][1]),
            R"({"id":8,"agentId":"a1","messageId":null,"name":"s.png","mime":"image/png","size":1,"kind":"image","createdAt":8})");
  EXPECT_EQ(json::write(j["meta"]), R"({"denials":[{"command":"rm -rf x","tool":null},{"command":"curl","tool":"Bash"}]})");
  EXPECT_EQ(json::write(j["compaction"]), R"({"before":100,"after":40})");
}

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
