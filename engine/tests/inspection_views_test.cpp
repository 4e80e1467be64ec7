// The inspection views through /rpc of a served engine: the processes agents left running and
// their checked stop, a year of activity by local day, and where the disk space goes. The
// archive inspection and the clean-up are not for paired devices.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <thread>

#include "base/core/clock.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include <fstream>
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// A process started the way a dev server outlives its shell: its own session, no terminal,
// working in `folder`. The shell ignores TERM when asked and leaves that to the sleep it becomes.
process::Child start_leftover(const std::filesystem::path& folder, bool ignore_term) {
  process::Command cmd("setsid");
  if (ignore_term) cmd.args({"sh", "-c", "trap '' TERM; exec sleep 600"});
  else cmd.args({"sleep", "600"});
  // Not a group leader, so setsid needs no fork and the sleep keeps the child's pid.
  cmd.new_process_group(false);
  cmd.cwd(folder.string()).std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null)
      .die_with_parent();
  auto child = cmd.spawn();
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// The listed entry of the agent's "sleep 600", waiting until ps shows the exec'd program.
std::optional<Json> listed_sleep(ClaudeServe& road, const std::string& agent) {
  for (int i = 0; i < 200; ++i) {
    auto list = road.rpc("list_agent_processes", Json::object());
    if (!list) return std::nullopt;
    for (const auto& p : *list) {
      if (p["command"] == "sleep 600" && p["agentId"] == agent) return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

TEST(ServedAgentProcesses, ListsWhatAnAgentLeftAndStopsOnlyTheSameProcess) {
  ClaudeServe road{R"({"steps": []})"};
  ASSERT_TRUE(road.ready()) << road.why();
  EXPECT_EQ(road.rpc_error("stop_agent_process", Json{{"pid", static_cast<int>(::getpid())}}),
            "Process is not listed");  // nothing listed yet
  const std::string agent = road.add_agent("Builder");
  ASSERT_FALSE(agent.empty());
  auto polite = start_leftover(road.folder("ws-Builder"), false);
  auto stubborn = start_leftover(road.folder("ws-Builder"), true);

  auto first = listed_sleep(road, agent);
  ASSERT_TRUE(first);
  const pid_t pid = (*first)["pid"].get<pid_t>();
  const int64_t started = (*first)["startedAt"].get<int64_t>();
  EXPECT_EQ(json::write(*first), R"({"pid":)" + std::to_string(pid) + R"(,"command":"sleep 600","agentId":")" +
                                     agent + R"(","startedAt":)" + std::to_string(started) + "}");
  EXPECT_LE(started, now_unix_ms());
  auto list = road.rpc("list_agent_processes", Json::object());
  ASSERT_TRUE(list);
  std::vector<pid_t> pids;
  for (const auto& p : *list) pids.push_back(p["pid"].get<pid_t>());
  EXPECT_EQ(std::ranges::count(pids, polite.pid()) + std::ranges::count(pids, stubborn.pid()), 2);

  EXPECT_EQ(road.rpc_reply("stop_agent_process", Json{{"pid", polite.pid()}}), Json({{"ok", true}, {"result", nullptr}}));
  auto polite_end = polite.wait();
  ASSERT_TRUE(polite_end);
  EXPECT_EQ(polite_end->signal, SIGTERM);
  // Each stop uses up its entry: the same pid must be listed again first.
  EXPECT_EQ(road.rpc_error("stop_agent_process", Json{{"pid", polite.pid()}}), "Process is not listed");

  // TERM is ignored: the follow-up kills it about 3 s later.
  EXPECT_EQ(road.rpc_reply("stop_agent_process", Json{{"pid", stubborn.pid()}}),
            Json({{"ok", true}, {"result", nullptr}}));
  auto stubborn_end = stubborn.wait();
  ASSERT_TRUE(stubborn_end);
  EXPECT_EQ(stubborn_end->signal, SIGKILL);

  // Listed, then ended some other way: the pid no longer names that process.
  auto third = start_leftover(road.folder("ws-Builder"), false);
  ASSERT_TRUE(listed_sleep(road, agent));
  ASSERT_EQ(::kill(third.pid(), SIGKILL), 0);
  (void)third.wait();
  EXPECT_EQ(road.rpc_error("stop_agent_process", Json{{"pid", third.pid()}}), "Process is not listed");
  EXPECT_EQ(road.rpc_error("stop_agent_process", Json{{"pid", 1.5}}).find("invalid args `pid`"), 0u);
}

TEST(ServedActivityStats, AMessageJustAfterLocalMidnightLandsOnItsHoursDay) {
  ClaudeServe road{R"({"steps": []})", {{"TZ", "Asia/Kolkata"}}};
  ASSERT_TRUE(road.ready()) << road.why();
  ASSERT_FALSE(road.add_agent("Writer").empty());
  auto empty = road.rpc("activity_stats", Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["days"].size(), 365u);
  EXPECT_TRUE((*empty)["peakDay"].is_null());
  EXPECT_EQ((*empty)["models"], Json::array());

  // Yesterday 00:10 in Kolkata (+05:30) sits in the hour that began at 23:30 the day before.
  const int64_t offset_ms = 19'800'000, day_ms = 86'400'000;
  const int64_t local_today = (now_unix_ms() + offset_ms) / day_ms;
  const int64_t just_after_midnight = (local_today - 1) * day_ms - offset_ms + 10 * 60'000;
  auto conn = road.db();
  ASSERT_TRUE(conn.execute("INSERT INTO messages (agent_id, role, content, created_at) SELECT id, 'user', 'hi', ?1 "
                           "FROM agents",
                           just_after_midnight));
  auto stats = road.rpc("activity_stats", Json::object());
  ASSERT_TRUE(stats);
  // The day of the bucket's start, two local days back: found by its date, so a midnight passing
  // meanwhile moves nothing.
  const std::time_t bucket_day = static_cast<std::time_t>((local_today - 2) * (day_ms / 1000));
  std::tm tm{};
  gmtime_r(&bucket_day, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  int64_t on_date = -1, elsewhere = 0;
  for (const auto& d : (*stats)["days"]) {
    if (d["day"] == date) on_date = d["messages"].get<int64_t>();
    else elsewhere += d["messages"].get<int64_t>();
  }
  EXPECT_EQ(on_date, 1) << date;
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ((*stats)["peakDay"]["day"], date);
  EXPECT_EQ((*stats)["currentStreak"], 0);
  EXPECT_EQ((*stats)["longestStreak"], 1);
}

TEST(ServedStorage, ServedWithItsKeysAndTheOwnerOnlyCommandsRefused) {
  ClaudeServe road{R"({"steps": []})"};
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string a = road.add_agent("Saver");
  ASSERT_FALSE(a.empty());
  std::ofstream(road.folder("ws-Saver") / "notes.txt") << std::string(1234, 'n');
  auto s = road.rpc("storage_overview", Json::object());
  ASSERT_TRUE(s) << road.rpc_error("storage_overview", Json::object());
  EXPECT_EQ((*s)["byType"]["workspaces"], 1234);
  EXPECT_GT((*s)["byType"]["chatHistory"].get<int64_t>(), 0);
  ASSERT_EQ((*s)["agents"].size(), 1u);
  EXPECT_EQ((*s)["agents"][0]["agentId"], a);
  EXPECT_FALSE((*s)["truncated"].get<bool>());
  const Json refused = {{"error", "Not allowed remotely"}};
  EXPECT_EQ(road.rpc_reply("storage_cleanup", Json{{"kind", "caches"}}), refused);
  EXPECT_EQ(road.rpc_reply("inspect_archive", Json{{"path", "/tmp/x.tgz"}}), refused);
}

}  // namespace
}  // namespace pellakin::e2e
