#include <gtest/gtest.h>

#include "engine/src/channels/channel_admin_commands.hpp"
#include "engine/src/channels/channel_edit_commands.hpp"
#include "engine/src/channels/channel_message_commands.hpp"
#include "engine/src/channels/channel_task_commands.hpp"
#include "engine/testing/channel_fixture.hpp"

namespace pellakin::channels {
namespace {

struct Owner : ChannelFixture {
  Owner() {
    agent("a", "Alice");
    agent("b", "Bob");
    agent("h", "Hid", "edit", true);
  }
  std::string create_error(NewChannel c) {
    auto r = create_channel(core(), std::move(c));
    return r ? "(created)" : r.error();
  }
  std::string task_id_of(int64_t request) {
    auto v = column("SELECT IFNULL(task_id, '-') FROM channel_tasks WHERE id = " + std::to_string(request));
    return v.empty() ? "" : v[0];
  }
};

TEST(ChannelEdit, CreationChecksInOrder) {
  Owner f;
  const std::string t200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }();
  struct Case {
    NewChannel c;
    std::string error;
  } cases[] = {
      {{"x", std::string(300, 'x'), {}, {"zz"}, {}}, "Invalid channel name"},
      {{std::string(33, 'a'), {}, {}, {"a"}, {}}, "Invalid channel name"},
      {{"My_Team", {}, {}, {"a"}, {}}, "Invalid channel name"},
      {{"ok", t200 + "e", {}, {"zz"}, {}}, "Title is too long"},
      {{"ok", {}, std::string(16385, 'i'), {"zz"}, {}}, "Instructions is too long"},
      {{"ok", {}, {}, {"a", "zz"}, std::string("zz")}, "Unknown agent"},
      {{"ok", {}, {}, {}, {}}, "A channel needs at least one member"},
      {{"ok", {}, {}, {"a"}, std::string("b")}, "The lead must be a member"},
  };
  for (auto& c : cases) EXPECT_EQ(f.create_error(c.c), c.error) << c.c.name;

  auto made = create_channel(f.core(), {"my-team-2", "  " + t200 + " ", "   ", {"a", "b", "a"}, std::string("a")});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(json::write(channel_json(*made)),
            R"({"id":1,"name":"my-team-2","title":")" + t200 +
                R"(","instructions":null,"leadAgentId":"a","archived":false,"memberIds":["a","b"],"createdAt":)" +
                std::to_string(made->created_at) + R"(,"updatedAt":)" + std::to_string(made->created_at) + "}");
  ASSERT_TRUE(archive_channel(f.core(), made->id, true));
  EXPECT_EQ(f.create_error({"my-team-2", {}, {}, {"b"}, {}}), "Channel name is taken");
  EXPECT_EQ(f.create_error({"12", {}, {}, {"b"}, std::string("")}), "(created)");
}

TEST(ChannelEdit, UpdatesKeepWhatIsAbsentAndEndRemovedMembersWaitingWork) {
  Owner f;
  f.agent("c", "Cleo");
  const int64_t ch = f.channel("crew", {"a", "b", "c"}, "b");
  f.exec("UPDATE channels SET title = 'T'");
  f.post(ch, "@alice @bob @cleo go");  // two dispatched, Cleo's waits
  auto kept = update_channel(f.core(), {ch, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title, "T");
  EXPECT_EQ(kept->lead_agent_id, "b");
  EXPECT_EQ(kept->member_ids, (Words{"a", "b", "c"}));

  // Bob's dispatched request and its queued agent task end; Alice's running one goes on.
  const std::string bobs_task = f.task_id_of(2);
  f.exec("UPDATE tasks SET status = 'running' WHERE id = " + f.task_id_of(1));
  auto changed = update_channel(f.core(), {ch, std::string(""), std::nullopt, Words{"c", "a"}, std::nullopt});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->title, std::nullopt);
  EXPECT_EQ(changed->lead_agent_id, std::nullopt);  // Bob is no longer a member
  EXPECT_EQ(changed->member_ids, (Words{"c", "a"}));
  auto r = f.requests(ch);
  EXPECT_EQ(r[0].substr(0, 9), "a:queued:");
  EXPECT_EQ(r[1], "b:cancelled:" + bobs_task);
  EXPECT_NE(r[2], "c:queued:-");  // the freed place went to Cleo
  EXPECT_EQ(f.status_of(std::stoll(bobs_task)), "cancelled");
  EXPECT_EQ(update_channel(f.core(), {ch, std::nullopt, std::nullopt, std::nullopt, std::string("b")}).error(),
            "The lead must be a member");
  EXPECT_EQ(update_channel(f.core(), {99, std::nullopt, std::nullopt, std::nullopt, std::nullopt}).error(),
            "Unknown channel");
}

TEST(ChannelTasks, StopResumeAndReassign) {
  Owner f;
  f.agent("c", "Cleo");
  const int64_t ch = f.channel("work", {"a", "b", "c", "h"});
  f.post(ch, "@alice @bob @cleo go");
  // Never dispatched: cancelled for good.
  auto waiting = stop_channel_task(f.core(), 3);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->state, "cancelled");
  EXPECT_EQ(resume_channel_task(f.core(), 3).error(), "Task cannot be resumed");
  EXPECT_EQ(stop_channel_task(f.core(), 3).error(), "Task cannot be stopped");
  // Dispatched and queued: its agent task is cancelled and announced first.
  const std::string bobs_task = f.task_id_of(2);
  f.events.clear();
  auto queued = stop_channel_task(f.core(), 2);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->state, "cancelled");
  EXPECT_EQ(f.status_of(std::stoll(bobs_task)), "cancelled");
  ASSERT_GE(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].first, "agent://task");
  EXPECT_EQ(f.events[1].first, "agent://channel_task");
  // Running: paused; a failed one resumes with a new agent task.
  const std::string alices_task = f.task_id_of(1);
  f.exec("UPDATE tasks SET status = 'running' WHERE id = " + alices_task);
  auto running = stop_channel_task(f.core(), 1);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, "paused");
  EXPECT_EQ(resume_channel_task(f.core(), 1).error(), "Task is still stopping");
  f.exec("UPDATE tasks SET status = 'failed' WHERE id = " + alices_task);
  f.exec("UPDATE channel_tasks SET state = 'failed' WHERE id = 1");
  auto resumed = resume_channel_task(f.core(), 1);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->state, "queued");
  ASSERT_TRUE(resumed->task_id);
  EXPECT_NE(std::to_string(*resumed->task_id), alices_task);

  EXPECT_EQ(reassign_channel_task(f.core(), 1, "zz").error(), "The agent is not a member");
  EXPECT_EQ(reassign_channel_task(f.core(), 1, "h").error(), "Hid is hidden");
  auto moved = reassign_channel_task(f.core(), 3, "b");  // a cancelled one stays as it is
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->agent_id, "b");
  EXPECT_EQ(moved->instruction, "@alice @bob @cleo go");
  f.exec("UPDATE channel_tasks SET state = 'completed' WHERE id = 1");
  EXPECT_EQ(reassign_channel_task(f.core(), 1, "b").error(), "Task cannot be reassigned");
  EXPECT_EQ(stop_channel_task(f.core(), 99).error(), "Unknown channel task");

  auto listed = list_channel_tasks(f.core(), ch);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ(listed->front().id, moved->id);
  EXPECT_EQ(list_channel_tasks(f.core(), 99).error(), "Unknown channel");
}

TEST(ChannelAdmin, ArchivingEndsTheActiveRequestsAndDeletionRemovesEverything) {
  Owner f;
  const int64_t ch = f.channel("arc", {"a", "b"});
  const int64_t other = f.channel("other", {"a"});
  f.post(ch, "@alice @bob go");
  f.exec("UPDATE tasks SET status = 'running' WHERE id = " + f.task_id_of(1));
  const std::string bobs_task = f.task_id_of(2);
  f.events.clear();
  auto archived = archive_channel(f.core(), ch, true);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->archived);
  EXPECT_EQ(f.requests(ch)[0].substr(0, 9), "a:paused:");
  EXPECT_EQ(f.requests(ch)[1], "b:cancelled:" + bobs_task);
  EXPECT_EQ(f.event_names(),
            (Words{"agent://channel_task", "agent://task", "agent://channel_task", "agent://channel"}));
  EXPECT_EQ(post_channel_message(f.core(), ch, "more").error(), "Channel is archived");
  auto listed = list_channels(f.core(), false);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, other);
  EXPECT_EQ(list_channels(f.core(), true)->front().id, ch);  // the newest change first
  ASSERT_TRUE(archive_channel(f.core(), ch, false));
  EXPECT_EQ(f.requests(ch)[0].substr(0, 9), "a:paused:");  // restoring starts nothing

  f.exec("UPDATE tasks SET status = 'cancelled'");
  f.events.clear();
  ASSERT_TRUE(delete_channel(f.core(), ch));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM channel_tasks") + f.count("SELECT COUNT(*) FROM channel_messages WHERE "
                                                                     "channel_id = " + std::to_string(ch)),
            0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM threads WHERE channel_id IS NOT NULL"), 0);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(json::write_sorted(f.events[0].second), R"({"deleted":true,"id":)" + std::to_string(ch) + "}");
  EXPECT_EQ(delete_channel(f.core(), ch).error(), "Unknown channel");
}

TEST(ChannelMessages, PostsAndPages) {
  Owner f;
  const int64_t ch = f.channel("talk", {"a", "b"});
  EXPECT_EQ(post_channel_message(f.core(), ch, " \n ").error(), "content must not be blank");
  EXPECT_EQ(post_channel_message(f.core(), ch, std::string(32769, 'x')).error(), "content is longer than 32KB");
  EXPECT_TRUE(post_channel_message(f.core(), ch, "@alice " + std::string(32761, 'x')));
  EXPECT_EQ(post_channel_message(f.core(), 99, "hi").error(), "Unknown channel");
  for (int i = 0; i < 5; ++i) f.post(ch, "@alice m" + std::to_string(i));
  auto page = list_channel_messages(f.core(), ch, std::nullopt, 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_LT((*page)[0].id, (*page)[1].id);
  EXPECT_EQ((*page)[1].content, "@alice m4");
  auto older = list_channel_messages(f.core(), ch, (*page)[0].id, 0);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->size(), 1u);
  EXPECT_EQ(older->front().id, (*page)[0].id - 1);
  EXPECT_TRUE(list_channel_messages(f.core(), ch, 1, std::nullopt)->empty());
  EXPECT_EQ(channel_page_size(std::nullopt), 200);
  EXPECT_EQ(channel_page_size(-3), 1);
  EXPECT_EQ(channel_page_size(5000), 1000);
}

}  // namespace
}  // namespace pellakin::channels
