// Coding chats end to end, around the chat's workspace: login shells on real pseudo-terminals,
// the ports their scripts listen on and the clean-up of stale worktrees, all
// through `pellakin serve`'s /rpc and GET /events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/core/clock.hpp"
#include "base/process/lookup.hpp"
#include "base/testing/eventually.hpp"
#include "base/json/json.hpp"
#include "base/testing/free_port.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/event_stream.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace stdfs = std::filesystem;

// The shells start as login shells: a home of their own keeps the profile of whoever runs the
// tests out of them.
struct TerminalRoad {
  TerminalRoad() : road(R"({"steps": []})", {{"HOME", home.path().string()}}) {}
  bool start(Json coding = Json::object()) {
    if (!road.ready()) return false;
    agent = road.add_agent("Tess");
    auto repo = make_owner_repo(road.folder("ws-Tess"));
    coding["enabled"] = true;
    coding["terminal"] = true;
    return road.rpc("set_agent_coding", Json{{"agentId", agent}, {"coding", coding}}).has_value();
  }
  TempDir home;
  ClaudeServe road;
  std::string agent;
};

// Reads events until the terminal's output so far holds `wanted`.
bool output_holds(EventStream& events, const std::string& terminal, const std::string& wanted, std::string& seen) {
  if (seen.find(wanted) != std::string::npos) return true;
  return events.read_until([&](const EventStream::Event& e) {
    if (e.name == "terminal://output" && e.data["terminalId"] == terminal) seen += e.data["data"].get<std::string>();
    return seen.find(wanted) != std::string::npos;
  });
}

std::optional<Json> exit_of(EventStream& events, const std::string& terminal) {
  for (const auto& e : events.events) {
    if (e.name == "terminal://exit" && e.data["terminalId"] == terminal) return e.data;
  }
  std::optional<Json> found;
  events.read_until([&](const EventStream::Event& e) {
    if (e.name == "terminal://exit" && e.data["terminalId"] == terminal) found = e.data;
    return found.has_value();
  });
  return found;
}

TEST(CodingTerminals, AShellEchoesReplaysResizesAndEndsWithAHangUp) {
  TerminalRoad t;
  ASSERT_TRUE(t.start()) << t.road.why();
  auto& road = t.road;
  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());

  auto opened = road.rpc("terminal_open", Json{{"agentId", t.agent}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(opened) << road.rpc_error("terminal_open", Json{{"agentId", t.agent}, {"cols", 80}, {"rows", 24}});
  std::string id = (*opened)["terminalId"];
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  // The typed line is echoed too; only the command's own output joins the two halves.
  EXPECT_EQ(road.rpc("terminal_write", Json{{"terminalId", id}, {"data", "echo h\"\"i-there\r"}}), Json::object());
  std::string seen;
  ASSERT_TRUE(output_holds(events, id, "hi-there", seen)) << seen;
  auto replay = road.rpc("terminal_replay", Json{{"terminalId", id}});
  ASSERT_TRUE(replay);
  EXPECT_NE((*replay)["data"].get<std::string>().find("hi-there"), std::string::npos);

  EXPECT_EQ(road.rpc("terminal_resize", Json{{"terminalId", id}, {"cols", 100}, {"rows", 30}}), Json::object());
  ASSERT_TRUE(road.rpc("terminal_write", Json{{"terminalId", id}, {"data", "stty size\r"}}));
  ASSERT_TRUE(output_holds(events, id, "30 100", seen)) << seen;
  EXPECT_EQ(road.rpc_error("terminal_resize", Json{{"terminalId", id}, {"cols", 0}, {"rows", 30}}), "Terminal size must be 1 to 1000");
  EXPECT_EQ(road.rpc_error("terminal_open", Json{{"agentId", t.agent}, {"cols", 1001}, {"rows", 24}}),
            "Terminal size must be 1 to 1000");

  // Four live shells per agent; a shell that exited by itself no longer counts.
  std::vector<std::string> more;
  for (int i = 0; i < 3; ++i) {
    auto o = road.rpc("terminal_open", Json{{"agentId", t.agent}, {"cols", 1000}, {"rows", 1}});
    ASSERT_TRUE(o);
    more.push_back((*o)["terminalId"]);
  }
  EXPECT_EQ(road.rpc_error("terminal_open", Json{{"agentId", t.agent}, {"cols", 80}, {"rows", 24}}),
            "Too many terminals for this bot");
  ASSERT_TRUE(road.rpc("terminal_write", Json{{"terminalId", more[0]}, {"data", "exit 3\r"}}));
  auto exited = exit_of(events, more[0]);
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["code"], 3);
  EXPECT_TRUE((*exited)["signal"].is_null());
  EXPECT_EQ(road.rpc_error("terminal_write", Json{{"terminalId", more[0]}, {"data", "x"}}), "The terminal has ended");
  EXPECT_TRUE(road.rpc("terminal_replay", Json{{"terminalId", more[0]}}));
  auto fourth = road.rpc("terminal_open", Json{{"agentId", t.agent}, {"cols", 80}, {"rows", 24}});
  EXPECT_TRUE(fourth) << road.rpc_error("terminal_open", Json{{"agentId", t.agent}, {"cols", 80}, {"rows", 24}});

  EXPECT_EQ(road.rpc("terminal_close", Json{{"terminalId", id}}), Json::object());
  auto hung_up = exit_of(events, id);
  ASSERT_TRUE(hung_up);
  EXPECT_EQ((*hung_up)["signal"], "SIGHUP");
  EXPECT_TRUE((*hung_up)["code"].is_null());
  // Its output came before its end.
  bool output_after_exit = false, exit_seen = false;
  for (const auto& e : events.events) {
    if (e.data.value("terminalId", "") != id) continue;
    if (e.name == "terminal://exit") exit_seen = true;
    else if (exit_seen) output_after_exit = true;
  }
  EXPECT_FALSE(output_after_exit);
  for (const char* cmd : {"terminal_write", "terminal_replay", "terminal_close"}) {
    Json args{{"terminalId", id}, {"data", "x"}};
    EXPECT_EQ(road.rpc_error(cmd, args), "Unknown terminal") << cmd;
  }
  EXPECT_EQ(road.rpc_error("terminal_resize", Json{{"terminalId", id}, {"cols", 80}, {"rows", 24}}), "Unknown terminal");
}

TEST(CodingTerminals, TheTerminalSwitchOfTheAgentGuardsOpening) {
  TerminalRoad t;
  ASSERT_TRUE(t.start()) << t.road.why();
  ASSERT_TRUE(t.road.rpc("set_agent_coding", Json{{"agentId", t.agent}, {"coding", Json{{"enabled", true}, {"terminal", false}}}}));
  EXPECT_EQ(t.road.rpc_error("terminal_open", Json{{"agentId", t.agent}, {"cols", 80}, {"rows", 24}}),
            "The terminal is off for this bot");
}

TEST(CodingPorts, AScriptsServerIsListedWithItsRunAndWatchesHearOfItsStartAndEnd) {
  uint16_t port = free_loopback_port();
  TerminalRoad t;
  Json scripts = Json::array({Json{{"id", "srv"}, {"name", "srv"},
                                   {"command", "exec /usr/bin/python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1"}}});
  ASSERT_TRUE(t.start(Json{{"scripts", scripts}})) << t.road.why();
  auto& road = t.road;
  EXPECT_EQ(road.rpc("list_ports", Json{{"agentId", t.agent}}), Json::array());
  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());
  EXPECT_EQ(road.rpc("ports_watch", Json{{"agentId", t.agent}, {"on", true}}), Json::object());

  auto run = road.rpc("script_run", Json{{"agentId", t.agent}, {"scriptId", "srv"}});
  ASSERT_TRUE(run);
  std::string run_id = (*run)["runId"];
  Json listed;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto ports = road.rpc("list_ports", Json{{"agentId", t.agent}});
    ASSERT_TRUE(ports);
    if (!ports->empty()) {
      listed = *ports;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(json::write(listed[0]["port"]), std::to_string(port));
  EXPECT_TRUE(listed[0]["pid"].is_number());
  EXPECT_TRUE(listed[0]["process"].get<std::string>().starts_with("python")) << listed[0];
  EXPECT_EQ(listed[0]["runId"], run_id);
  EXPECT_EQ(listed[0]["url"], "http://localhost:" + std::to_string(port));
  std::vector<std::string> keys;
  for (const auto& [k, v] : listed[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "pid", "process", "runId", "url"}));

  // The watcher's first scan announces; the stopped server is announced again.
  auto changes = [&] {
    std::size_t n = 0;
    for (const auto& e : events.events) n += e.name == "ports://changed" && e.data["agentId"] == t.agent;
    return n;
  };
  ASSERT_TRUE(events.read_until([&](const EventStream::Event&) { return changes() >= 2; }));
  EXPECT_TRUE(events.events.back().data["threadId"].is_null());
  ASSERT_TRUE(road.rpc("script_stop", Json{{"runId", run_id}}));
  std::size_t before = changes();
  ASSERT_TRUE(events.read_until([&](const EventStream::Event&) { return changes() > before; }));
  EXPECT_EQ(road.rpc("list_ports", Json{{"agentId", t.agent}}), Json::array());
  EXPECT_EQ(road.rpc("ports_watch", Json{{"agentId", t.agent}, {"on", false}}), Json::object());
}

// The scan starts lsof only from the system's folders: a stand-in first on the engine's search
// path and in the home's program folders (where a run could have put one) never runs. With the
// system's lsof hidden (bound over with the null device in a mount namespace of the engine's
// own, as on a machine without it) the scan finds no port; with it, the server is listed.
TEST(CodingPorts, TheScanStartsOnlyTheSystemsLsof) {
  if (::geteuid() != 0 || !process::find_executable("unshare", "/usr/bin:/bin"))
    GTEST_SKIP() << "needs root and unshare to hide the system's lsof from the engine";
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "no lsof in the system's folders" : "the system's lsof");
    TempDir bin, side;
    const stdfs::path home = side.path() / "home", marks = side.path() / "marks", first = side.path() / "first";
    stdfs::create_directories(marks);
    for (const auto& folder : {first, home / ".local/bin", home / ".local/share/pnpm"}) {
      stdfs::create_directories(folder);
      // It would answer with a listener of its own making.
      put_file(folder / "lsof", "#!/bin/sh\ntouch " + shell_quoted((marks / "ran").string()) + "\nprintf 'p1\\ncsh\\nn*:1\\n'\n");
      stdfs::permissions(folder / "lsof", stdfs::perms(0755));
    }
    std::optional<std::string> program;
    if (hidden) {
      const auto path = bin.path() / "pellakin-without-lsof";
      std::ofstream(path) << "#!/bin/sh\n"
                             "exec unshare -m --propagation private -- /bin/sh -c 'for f in /usr/local/sbin /usr/local/bin "
                             "/usr/sbin /usr/bin /sbin /bin; do [ -e \"$f/lsof\" ] && { mount --bind /dev/null \"$f/lsof\" || exit 70; }; "
                             "done; exec \"$0\" \"$@\"' " + shell_quoted(engine_bin()) + " \"$@\"\n";
      stdfs::permissions(path, stdfs::perms(0755));
      program = path.string();
    }
    const char* path_now = std::getenv("PATH");
    ClaudeServe road(R"({"steps": []})",
                     {{"HOME", home.string()}, {"PATH", first.string() + ":" + (path_now ? path_now : "/usr/bin:/bin")}}, program);
    ASSERT_TRUE(road.ready()) << road.why();
    const std::string agent = road.add_agent("Tess");
    ASSERT_FALSE(agent.empty());
    make_repo(road.folder("ws-Tess"));
    const uint16_t port = free_loopback_port();
    Json scripts = Json::array({Json{{"id", "srv"}, {"name", "srv"},
                                     {"command", "exec /usr/bin/python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1"}}});
    ASSERT_TRUE(road.rpc("set_agent_coding", Json{{"agentId", agent}, {"coding", {{"enabled", true}, {"scripts", scripts}}}}));
    ASSERT_TRUE(road.rpc("script_run", Json{{"agentId", agent}, {"scriptId", "srv"}}));
    ASSERT_TRUE(eventually([&] { return HttpClient(port, 1).connected(); }, std::chrono::seconds(60)));

    // It listens, so one scan shows it.
    auto listed = road.rpc("list_ports", Json{{"agentId", agent}});
    ASSERT_TRUE(listed);
    EXPECT_FALSE(stdfs::exists(marks / "ran")) << *listed;
    if (hidden) {
      EXPECT_EQ(*listed, Json::array());
    } else {
      ASSERT_EQ(listed->size(), 1u) << *listed;
      EXPECT_EQ(json::write((*listed)[0]["port"]), std::to_string(port));
    }
  }
}

int64_t worktree_thread(ClaudeServe& road, const std::string& agent, const std::string& title) {
  auto thread = road.rpc("create_thread", Json{{"agentId", agent}, {"title", title}});
  if (!thread) return -1;
  int64_t id = (*thread)["id"];
  auto made = road.rpc("worktree_create", Json{{"threadId", id}});
  return made && (*made)["workspace"]["state"] == "ready" ? id : -1;
}

TEST(WorktreeCleanup, ArchivedAndUntouchedWorktreesGoUnlessSomethingStillUsesThem) {
  TerminalRoad t;
  ASSERT_TRUE(t.start(Json{{"workspaceMode", "worktree"}})) << t.road.why();
  auto& road = t.road;
  int64_t archived = worktree_thread(road, t.agent, "Old work");
  int64_t busy = worktree_thread(road, t.agent, "Shell open");
  int64_t stale = worktree_thread(road, t.agent, "Stale work");
  ASSERT_GT(archived, 0);
  ASSERT_GT(busy, 0);
  ASSERT_GT(stale, 0);
  // Archiving through the command releases the worktree at once; these were archived elsewhere.
  {
    auto db = road.db();
    ASSERT_TRUE(db.execute("UPDATE threads SET archived = 1 WHERE id IN (?1, ?2)", archived, busy));
    ASSERT_TRUE(db.execute("UPDATE threads SET updated_at = ?1 WHERE id = ?2", now_unix_ms() - int64_t{8} * 86'400'000, stale));
  }
  auto path_of = [&](int64_t thread) {
    auto db = road.db();
    return db.query_value<std::string>("SELECT worktree_path FROM threads WHERE id = ?1", thread).value().value_or("");
  };
  const std::string archived_path = path_of(archived);
  EventStream events(road.port(), road.token());
  ASSERT_TRUE(events.wait_open());
  auto shell = road.rpc("terminal_open", Json{{"agentId", t.agent}, {"threadId", busy}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(shell);

  Json listed_archived = Json::array({Json{{"threadId", archived}, {"path", archived_path}, {"reason", "archived"}}});
  auto dry = road.rpc("worktree_cleanup", Json{{"dryRun", true}});
  ASSERT_TRUE(dry);
  EXPECT_EQ(*dry, (Json{{"removed", listed_archived}, {"kept", 1}}));
  EXPECT_TRUE(stdfs::is_directory(archived_path));

  auto set_days = [&](const std::string& text) {
    auto db = road.db();
    ASSERT_TRUE(db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('coding.cleanupAfterDays', ?1)", text));
  };
  set_days("7d");
  EXPECT_EQ(road.rpc("worktree_cleanup", Json{{"dryRun", true}}), (Json{{"removed", listed_archived}, {"kept", 1}}));
  set_days(" +7 ");
  auto both = road.rpc("worktree_cleanup", Json::object());
  ASSERT_TRUE(both);
  ASSERT_EQ((*both)["removed"].size(), 2u) << *both;
  EXPECT_EQ((*both)["removed"][0], listed_archived[0]);
  EXPECT_EQ((*both)["removed"][1]["threadId"], stale);
  EXPECT_EQ((*both)["removed"][1]["reason"], "untouched for 7 days");
  EXPECT_EQ((*both)["kept"], 1);
  EXPECT_FALSE(stdfs::exists(archived_path));
  auto db = road.db();
  EXPECT_EQ(db.query_value<std::string>("SELECT workspace_state FROM threads WHERE id = ?1", archived).value(), "removed");
  EXPECT_EQ(db.query_value<std::string>("SELECT workspace_state FROM threads WHERE id = ?1", busy).value(), "ready");
  EXPECT_FALSE(road.rpc("worktree_cleanup", Json{{"dryRun", "yes"}}));

  // Deleting a chat ends its shells, also those outside any worktree.
  auto plain = road.rpc("create_thread", Json{{"agentId", t.agent}, {"title", "No worktree"}});
  ASSERT_TRUE(plain);
  int64_t plain_id = (*plain)["id"];
  auto plain_shell = road.rpc("terminal_open", Json{{"agentId", t.agent}, {"threadId", plain_id}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(plain_shell) << road.rpc_error("terminal_open", Json{{"agentId", t.agent}, {"threadId", plain_id}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(road.rpc("delete_thread", Json{{"id", plain_id}}));
  std::string shell_id = (*plain_shell)["terminalId"];
  EXPECT_TRUE(events.read_until([&](const EventStream::Event& e) {
    return e.name == "terminal://exit" && e.data["terminalId"] == shell_id;
  }));
  EXPECT_EQ(road.rpc_error("terminal_replay", Json{{"terminalId", shell_id}}), "Unknown terminal");
}

}  // namespace
}  // namespace pellakin::e2e
