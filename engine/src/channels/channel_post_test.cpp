#include "engine/src/channels/channel_post.hpp"

#include <gtest/gtest.h>

#include "engine/src/channels/channel_dispatch.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/testing/channel_fixture.hpp"

namespace pellakin::channels {
namespace {

TEST(ChannelMentions, WordsAfterAnAtSign) {
  struct Case {
    std::string text;
    Words mentions;
  } cases[] = {
      {"@Code-Reviewer, please", {"code-reviewer"}},
      {"mail bob@example.com", {}},
      {"thanks @bob.", {"bob"}},
      {"@@bob and @amy_-", {"amy"}},
      {"@", {}},
      {"(@Ünïcode) @数据 @x9", {"ünïcode", "数据", "x9"}},
      {"@EVERYONE look", {"everyone"}},
      {"@bob@amy", {"bob"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_mentions(c.text), c.mentions) << c.text;
  EXPECT_EQ(mention_handle("  Code \t Reviewer "), "code-reviewer");
  EXPECT_EQ(mention_handle("Ärger\tBot"), "ärger-bot");
  EXPECT_EQ(mention_handle(" \t "), "");
}

struct HandOff : ChannelFixture {
  HandOff() {
    agent("a", "Alice");
    agent("b", "Bob");
    agent("c", "Cleo");
  }
};

TEST(ChannelPost, TheOwnersPostGoesToTheMentionedTheLeadOrTheOnlyMember) {
  HandOff f;
  const int64_t led = f.channel("led", {"a", "b"}, "a");
  f.post(led, "@bob and @nobody");
  f.post(led, "@nobody at all");
  EXPECT_EQ(f.column("SELECT agent_id FROM channel_tasks WHERE channel_id = " + std::to_string(led) + " ORDER BY id"),
            (Words{"b", "a"}));

  const int64_t solo = f.channel("solo", {"c"});
  f.post(solo, "anyone?");
  EXPECT_EQ(f.column("SELECT agent_id FROM channel_tasks WHERE channel_id = " + std::to_string(solo)), Words{"c"});

  const int64_t pair = f.channel("pair", {"a", "b"});
  f.post(pair, "hello");
  EXPECT_TRUE(f.requests(pair).empty());
  EXPECT_EQ(f.notices(pair), Words{"Mention an agent with @name or set a lead"});

  const int64_t all = f.channel("all", {"a", "b", "c"});
  f.post(all, "@Everyone stand-up");
  EXPECT_EQ(f.requests(all).size(), 3u);
}

TEST(ChannelPost, HandOffsBetweenAgentsKeepToTheirLimits) {
  HandOff f;
  f.agent("h", "Hid", "edit", true);
  f.agent("r", "Reader", "ask");
  f.agent("x", "Boss", "full");
  const int64_t ch = f.channel("team", {"a", "b", "c", "h", "r", "x"});
  const int64_t root = f.post(ch, "@alice start");  // a's request of this exchange waits
  // Self, a member already busy with the exchange and no mention at all hand nothing on.
  EXPECT_EQ(f.agent_post(ch, "b", "@bob @alice", root, 1), Words{});
  EXPECT_EQ(f.agent_post(ch, "b", "done here", root, 1), Words{});
  EXPECT_EQ(f.notices(ch), Words{});
  // Hidden before access: "ask" may not ask "edit" members, nor the "full" one.
  EXPECT_EQ(f.agent_post(ch, "r", "@hid @cleo @boss", root, 1), Words{});
  EXPECT_EQ(f.notices(ch), (Words{"Skipped hidden agents: Hid", "Skipped agents with more access than Reader: Cleo, Boss"}));
  // Depth 4 is refused; the notice names depth 3.
  EXPECT_EQ(f.agent_post(ch, "a", "@bob @cleo", root, 4), Words{});
  EXPECT_EQ(f.notices(ch).back(), "Delegation limit reached (depth 3): skipped Bob, Cleo");
  EXPECT_EQ(f.agent_post(ch, "a", "@cleo", root, 3), Words{"Cleo"});
}

TEST(ChannelPost, ASandboxedAuthorHandsNothingToAgentsWithoutWalls) {
  HandOff f;
  f.sandboxed("a", true);
  f.sandboxed("c", true);
  f.sandboxed("b", false);
  const int64_t ch = f.channel("team", {"a", "b", "c"});
  const int64_t root = f.post(ch, "@alice start");
  Words held;
  EXPECT_EQ(f.agent_post(ch, "a", "@bob @cleo", root, 1, &held), Words{"Cleo"});
  EXPECT_EQ(held, Words{"Bob"});
  EXPECT_EQ(f.notices(ch), Words{"Skipped agents without the sandbox, whose turns Alice's sandboxed run cannot start "
                                 "(mention them yourself to hand it on): Bob"});
  // Cleo's task keeps who handed it on and what that run reached, to be judged again when it
  // comes up; the owner's request to Alice keeps none.
  const auto alice = f.core().with_db([](sqlite::Database& db) { return agent::load_agent(db, "a").value(); });
  const approvals::RunReach own = approvals::run_reach(f.core(), *alice);
  ASSERT_TRUE(approvals::walled(own));
  ASSERT_TRUE(f.core().with_db([&](sqlite::Database& db) {
    core::EffectBatch batch;
    return start_channel_task(db, ch, batch);
  }));
  EXPECT_EQ(f.column("SELECT agent_id || ' ' || IFNULL(sender_id, '-') || ' ' || IFNULL(sender_reach, '-') FROM tasks "
                     "ORDER BY agent_id"),
            (Words{"a - -", "c a " + std::to_string(own.grants)}));
  // An author without walls, and the owner's own mention, still hand work to Bob.
  EXPECT_EQ(f.agent_post(ch, "c", "@bob", root, 1), Words{});  // Cleo is walled too
  f.sandboxed("c", false);
  EXPECT_EQ(f.agent_post(ch, "c", "@bob", root, 1), Words{"Bob"});
  f.post(ch, "@bob too");
  EXPECT_EQ(f.column("SELECT COUNT(*) FROM channel_tasks WHERE agent_id = 'b'"), Words{"2"});
}

// Walls give different things: a service agent in home-folder mode writes the home on the host
// but has no ssh agent, a local sandboxed one keeps its writes in its layer but has the ssh
// agent; neither hands the other work.
TEST(ChannelPost, WalledAuthorsHandNothingToMembersWhoseWallsGiveMore) {
  HandOff f;
  f.sandboxed("b", true);
  f.exec("INSERT INTO connector_agents (remote_id, local_id, updated_at, kind) VALUES ('ra', 'a', 1, 'coding')");
  f.exec("INSERT INTO settings (key, value) VALUES ('connector.computerAccess', 'whole')");
  core::register_runner_data_dir(f.core().data_dir);
  const int64_t ch = f.channel("team", {"a", "b", "c"});
  const int64_t root = f.post(ch, "@cleo start");
  Words held;
  EXPECT_EQ(f.agent_post(ch, "a", "@bob", root, 1, &held), Words{});
  EXPECT_EQ(held, Words{"Bob"});
  EXPECT_EQ(f.agent_post(ch, "b", "@alice", root, 1), Words{});
  EXPECT_EQ(f.notices(ch), (Words{"Skipped agents whose runs reach more than Alice's, whose turns Alice's sandboxed run "
                                  "cannot start (mention them yourself to hand it on): Bob",
                                  "Skipped agents whose runs reach more than Bob's, whose turns Bob's sandboxed run "
                                  "cannot start (mention them yourself to hand it on): Alice"}));
}

TEST(ChannelPost, AnExchangeRaisesAtMostEightRequests) {
  HandOff f;
  const int64_t ch = f.channel("busy", {"a", "b", "c"});
  const int64_t root = f.post(ch, "@everyone one");
  f.exec("UPDATE channel_tasks SET state = 'completed'");
  f.post(ch, "@everyone two");  // another exchange: its own count
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.agent_post(ch, "a", "@bob @cleo", root, 1), (Words{"Bob", "Cleo"}));
    f.exec("UPDATE channel_tasks SET state = 'completed'");
  }
  // 3 + 2 + 2 = 7 of the first exchange: one more, the first in member order.
  EXPECT_EQ(f.agent_post(ch, "c", "@alice @bob", root, 1), Words{"Alice"});
  EXPECT_EQ(f.notices(ch).back(), "Task limit reached (8 per message): skipped Bob");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM channel_tasks WHERE root_message_id = " + std::to_string(root)), 8);
}

}  // namespace
}  // namespace pellakin::channels
