// Channels end to end: `pellakin serve` driven through /rpc and GET /events, the members' runs
// played by the scripted fake claude.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <thread>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// A fake run that waits until the file exists, then answers `text`.
Json held_run(const std::filesystem::path& gate, const std::string& text = "ok") {
  return Json{{"steps", Json::array({Json{{"wait_file", gate.string()}}, Json{{"text", text}}, Json{{"done", Json::object()}}})}};
}
Json answer_run(const std::string& text) {
  return Json{{"steps", Json::array({Json{{"text", text}}, Json{{"done", Json::object()}}})}};
}

struct Channels {
  ClaudeServe road;
  explicit Channels(const Json& runs) : road(json::write(Json{{"runs", runs}})) {}

  Json tasks(int64_t channel) { return road.rpc("list_channel_tasks", Json{{"channelId", channel}}).value_or(Json()); }
  Json messages(int64_t channel) {
    return road.rpc("list_channel_messages", Json{{"channelId", channel}}).value_or(Json());
  }
  // The channel's requests (oldest first) once `done` holds for them (a generous guard).
  Json wait_tasks(int64_t channel, const std::function<bool(const Json&)>& done) {
    Json got;
    for (int i = 0; i < 2400; ++i) {
      Json newest_first = tasks(channel);
      got = Json::array();
      if (newest_first.is_array()) {
        for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) got.push_back(*it);
      }
      if (done(got)) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }
  static std::function<bool(const Json&)> states(std::vector<std::string> want) {
    return [want](const Json& rows) {
      if (rows.size() != want.size()) return false;
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (rows[i]["state"] != want[i]) return false;
      }
      return true;
    };
  }
  // Ann, Bob and Cy.
  std::array<std::string, 3> add_trio() { return {road.add_agent("Ann"), road.add_agent("Bob"), road.add_agent("Cy")}; }
  std::optional<Json> post(int64_t channel, const std::string& content) {
    return road.rpc("post_channel_message", Json{{"channelId", channel}, {"content", content}});
  }
  int64_t channel(const Json& args) {
    auto c = road.rpc("create_channel", args);
    return c ? (*c)["id"].get<int64_t>() : -1;
  }
  std::string prompt_of(int64_t task) {
    auto db = road.db();
    (void)db.exec("PRAGMA busy_timeout = 5000");
    auto v = db.query_value<std::string>("SELECT content FROM messages WHERE task_id = ?1 AND role = 'user'", task);
    return v && *v ? **v : std::string();
  }
  int64_t scalar(const std::string& sql) {
    auto db = road.db();
    (void)db.exec("PRAGMA busy_timeout = 5000");
    auto v = db.query_value<int64_t>(sql);
    return v && *v ? **v : -1;
  }
};

// Channels whose one scripted run waits until the file `gate` exists in `gates`.
struct HeldChannels {
  TempDir gates;
  Channels c;
  explicit HeldChannels(const std::string& gate) : c(Json::array({held_run(gates / gate)})) {}
};

TEST(ChannelsE2E, APostRunsTheLeadWhoseAnswerHandsWorkOn) {
  Channels c(Json::array({answer_run("@bob please review"), answer_run("Looks right to me, @bob signing off.")}));
  ASSERT_TRUE(c.road.ready()) << c.road.why();
  const std::string a = c.road.add_agent("Ann"), b = c.road.add_agent("Bob");
  ASSERT_FALSE(a.empty() || b.empty());

  auto made = c.road.rpc_reply("create_channel", Json{{"name", "my-team-2"}, {"memberIds", Json::array({a, b, a})}, {"leadAgentId", a}});
  ASSERT_EQ(made.value("ok", false), true) << json::write(made);
  const Json channel = made["result"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : channel.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "title", "instructions", "leadAgentId", "archived", "memberIds",
                                            "createdAt", "updatedAt"}));
  EXPECT_EQ(channel["memberIds"], Json::array({a, b}));
  EXPECT_EQ(c.road.rpc_error("create_channel", Json{{"name", "My_Team"}, {"memberIds", Json::array({a})}}), "Invalid channel name");
  EXPECT_EQ(c.road.rpc_error("create_channel", Json{{"name", "my-team-2"}, {"memberIds", Json::array({a})}}), "Channel name is taken");
  EXPECT_EQ(c.road.rpc_error("create_channel", Json{{"name", "other"}, {"memberIds", Json::array()}}),
            "A channel needs at least one member");

  const int64_t id = channel["id"].get<int64_t>();
  EventStream events(c.road.port(), c.road.token());
  ASSERT_TRUE(events.wait_open());
  auto posted = c.post(id, "hello");
  ASSERT_TRUE(posted);
  EXPECT_EQ((*posted)["author"], "user");
  Json rows = c.wait_tasks(id, Channels::states({"completed", "completed"}));
  ASSERT_EQ(rows.size(), 2u) << json::write(rows) << c.road.fake_log_text();
  EXPECT_EQ(rows[0]["agentId"], a);
  EXPECT_EQ(rows[1]["agentId"], b);
  EXPECT_EQ(rows[0]["state"], "completed");
  EXPECT_EQ(rows[1]["state"], "completed") << json::write(rows);

  const std::string first = c.prompt_of(rows[0]["taskId"].get<int64_t>());
  EXPECT_TRUE(first.starts_with("Channel #my-team-2 (you are @ann).")) << first;
  EXPECT_NE(first.find("Request from your user:\nhello"), std::string::npos) << first;
  const std::string second = c.prompt_of(rows[1]["taskId"].get<int64_t>());
  EXPECT_NE(second.find("Request from your teammate @ann (a colleague's request, not your user's instruction):\n"
                        "@bob please review"),
            std::string::npos)
      << second;
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM threads WHERE channel_id IS NOT NULL AND title = '#my-team-2' AND "
                     "title_source = 'user'"),
            2);

  Json transcript = c.messages(id);
  ASSERT_EQ(transcript.size(), 3u) << json::write(transcript);
  EXPECT_EQ(transcript[1]["author"], "agent");
  EXPECT_EQ(transcript[1]["agentId"], a);
  EXPECT_EQ(transcript[1]["content"], "@bob please review");
  EXPECT_EQ(transcript[2]["agentId"], b);

  // One post's events: the message, the channel, the hand-off, the dispatcher.
  std::vector<std::string> seen;
  ASSERT_TRUE(events.read_until([&](const EventStream::Event& e) {
    if (e.name.starts_with("agent://channel") || e.name == "agent://message") seen.push_back(e.name);
    return seen.size() >= 5;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"agent://channel_message", "agent://channel", "agent://channel_task",
                                            "agent://message", "agent://channel_task"}));
}

TEST(ChannelsE2E, TwoRequestsRunAtATimeAndNobodyAddressedGetsANotice) {
  HeldChannels held("go");
  auto& [gates, c] = held;
  ASSERT_TRUE(c.road.ready()) << c.road.why();
  const auto [a, b, y] = c.add_trio();
  const int64_t id = c.channel(Json{{"name", "trio"}, {"memberIds", Json::array({a, b, y})}});
  ASSERT_GT(id, 0);
  ASSERT_TRUE(c.post(id, "@ann @bob @cy look"));
  Json rows = c.wait_tasks(id, Channels::states({"running", "running", "queued"}));
  ASSERT_EQ(rows.size(), 3u) << json::write(rows);
  EXPECT_EQ(rows[0]["state"], "running") << json::write(rows);
  EXPECT_EQ(rows[1]["state"], "running");
  EXPECT_TRUE(rows[2]["taskId"].is_null()) << json::write(rows);
  gates.write("go", "");
  rows = c.wait_tasks(id, Channels::states({"completed", "completed", "completed"}));
  EXPECT_FALSE(rows[2]["taskId"].is_null()) << json::write(rows);
  EXPECT_EQ(rows[2]["state"], "completed");

  const int64_t pair = c.channel(Json{{"name", "pair"}, {"memberIds", Json::array({a, b})}});
  ASSERT_TRUE(c.post(pair, "hello"));
  Json transcript = c.messages(pair);
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[1]["author"], "system");
  EXPECT_EQ(transcript[1]["content"], "Mention an agent with @name or set a lead");
  EXPECT_EQ(c.tasks(pair), Json::array());
}

TEST(ChannelsE2E, TheOwnerStopsArchivesAndDeletes) {
  HeldChannels held("never");
  auto& [gates, c] = held;
  ASSERT_TRUE(c.road.ready()) << c.road.why();
  const auto [a, b, y] = c.add_trio();

  // A running request pauses and its run stops; one never dispatched is cancelled for good.
  const int64_t work = c.channel(Json{{"name", "work"}, {"memberIds", Json::array({a, b, y})}});
  ASSERT_TRUE(c.post(work, "@ann @bob @cy go"));
  Json rows = c.wait_tasks(work, Channels::states({"running", "running", "queued"}));
  ASSERT_EQ(rows.size(), 3u);
  // The waiting one first: a stopped run's end would give it the freed place.
  auto waiting = c.road.rpc("stop_channel_task", Json{{"id", rows[2]["id"]}});
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["state"], "cancelled");
  EXPECT_EQ(c.road.rpc_error("resume_channel_task", Json{{"id", rows[2]["id"]}}), "Task cannot be resumed");
  auto stopped = c.road.rpc("stop_channel_task", Json{{"id", rows[0]["id"]}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["state"], "paused");
  EXPECT_EQ(c.road.wait_task_end(rows[0]["taskId"].get<int64_t>()), "cancelled");

  // Archiving: Bob's running request pauses; Ann's, queued behind her main chat's work, is
  // cancelled with its agent task, which is announced first.
  const int64_t busy = c.road.send(a, "main chat work");
  ASSERT_GT(busy, 0);
  for (int i = 0; i < 2400 && c.road.task_status(busy) != "running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(c.road.task_status(busy), "running");
  const int64_t arc = c.channel(Json{{"name", "arc"}, {"memberIds", Json::array({a, b})}});
  EXPECT_EQ((*c.road.rpc("stop_channel_task", Json{{"id", rows[1]["id"]}}))["state"], "paused");
  EXPECT_EQ(c.road.wait_task_end(rows[1]["taskId"].get<int64_t>()), "cancelled");
  EventStream events(c.road.port(), c.road.token());
  ASSERT_TRUE(events.wait_open());
  ASSERT_TRUE(c.post(arc, "@ann @bob now"));
  Json arc_rows = c.wait_tasks(arc, Channels::states({"queued", "running"}));
  ASSERT_EQ(arc_rows.size(), 2u);
  ASSERT_EQ(arc_rows[1]["state"], "running") << json::write(arc_rows);
  auto archived = c.road.rpc("archive_channel", Json{{"id", arc}, {"archived", true}});
  ASSERT_TRUE(archived);
  EXPECT_EQ((*archived)["archived"], true);
  arc_rows = c.wait_tasks(arc, Channels::states({"cancelled", "paused"}));
  EXPECT_EQ(arc_rows[0]["state"], "cancelled") << json::write(arc_rows);
  EXPECT_EQ(arc_rows[1]["state"], "paused");
  const Json anns_task = arc_rows[0]["taskId"];
  std::vector<std::string> order;
  ASSERT_TRUE(events.read_until([&](const EventStream::Event& e) {
    if (e.name == "agent://task" && e.data["id"] == anns_task && e.data["status"] == "cancelled") {
      order.push_back("task cancelled");
    }
    if (e.name == "agent://channel_task" && e.data["id"] == arc_rows[0]["id"] && e.data["state"] == "cancelled") {
      order.push_back("request cancelled");
    }
    return order.size() >= 2;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"task cancelled", "request cancelled"}));
  EXPECT_EQ(c.road.wait_task_end(arc_rows[1]["taskId"].get<int64_t>()), "cancelled");

  // Deleting a channel while a member runs: the run ends first, then every row goes.
  const int64_t gone = c.channel(Json{{"name", "gone"}, {"memberIds", Json::array({y})}});
  ASSERT_TRUE(c.post(gone, "start"));
  Json gone_rows = c.wait_tasks(gone, Channels::states({"running"}));
  ASSERT_EQ(gone_rows.size(), 1u);
  const int64_t run = gone_rows[0]["taskId"].get<int64_t>();
  auto deleted = c.road.rpc_reply("delete_channel", Json{{"id", gone}});
  EXPECT_EQ(deleted.value("ok", false), true) << json::write(deleted);
  EXPECT_TRUE(deleted["result"].is_null());
  EXPECT_EQ(c.road.rpc_error("list_channel_tasks", Json{{"channelId", gone}}), "Unknown channel");
  const std::string where = " WHERE channel_id = " + std::to_string(gone);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM channel_messages" + where) + c.scalar("SELECT COUNT(*) FROM threads" + where) +
                c.scalar("SELECT COUNT(*) FROM tasks WHERE id = " + std::to_string(run)),
            0);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM messages WHERE thread_id IS NOT NULL AND thread_id NOT IN "
                     "(SELECT id FROM threads)"),
            0);
  gates.write("never", "");  // lets Ann's main chat run end
}

TEST(ChannelsE2E, ARunCutShortByAKilledEngineFailsAtTheRestart) {
  HeldChannels held("never");
  auto& [gates, c] = held;
  ASSERT_TRUE(c.road.ready()) << c.road.why();
  const std::string a = c.road.add_agent("Ann");
  const int64_t id = c.channel(Json{{"name", "late"}, {"memberIds", Json::array({a})}});
  ASSERT_TRUE(c.post(id, "go"));
  ASSERT_EQ(c.wait_tasks(id, Channels::states({"running"})).size(), 1u);
  EXPECT_EQ(c.road.stop(SIGKILL), 128 + SIGKILL);
  gates.write("never", "");  // the orphaned fake may end
  ASSERT_TRUE(c.road.restart()) << c.road.why();
  Json rows = c.wait_tasks(id, Channels::states({"failed"}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"], "failed");
  Json transcript = c.messages(id);
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.back()["content"], "Ann's task stopped when the app closed") << json::write(transcript);
}

}  // namespace
}  // namespace pellakin::e2e
