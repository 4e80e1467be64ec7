#include "engine/src/chat/agent_processes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace pellakin::chat {
namespace {

TEST(ProcessLines, ElapsedTimesAndColumns) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {{"05:07", 307},         {"01:02:03", 3723}, {"2-01:02:03", 2 * 86400 + 3723},
                        {"7", std::nullopt},    {"1:2:3:4", std::nullopt}, {"-05:07", std::nullopt},
                        {"1-", std::nullopt},   {"+1:+2", 62},      {"999999999999999999:00", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_elapsed_time(c.text), c.seconds) << c.text;

  auto row = parse_process_line("  4242   17  4242  +1000 ?            01:05 node  server.js --port 3000\r");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->pid, 4242);
  EXPECT_EQ(row->ppid, 17);
  EXPECT_EQ(row->pgid, 4242);
  EXPECT_EQ(row->uid, 1000u);
  EXPECT_FALSE(row->has_terminal);
  EXPECT_EQ(row->elapsed_seconds, 65);
  EXPECT_EQ(row->command, "node  server.js --port 3000");
  auto shell = parse_process_line("9 1 9 0 pts/3 00:01 -bash");
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->has_terminal);
  EXPECT_EQ(parse_process_line("9 1 9 0 ?? 1:2:3:4 sleep 5"), std::nullopt);
  EXPECT_EQ(parse_process_line("9 1 9 0 ? 00:01"), std::nullopt);  // no command
  EXPECT_EQ(parse_process_line("9 x 9 0 ? 00:01 sleep"), std::nullopt);
  EXPECT_EQ(parse_process_line("9 1 9 -1 ? 00:01 sleep"), std::nullopt);
}

TEST(ProcessLines, TheRealListingParsesAndHoldsThisProcess) {
  auto rows = read_process_list();
  ASSERT_TRUE(rows) << rows.error();
  const pid_t me = ::getpid();
  auto it = std::ranges::find_if(*rows, [&](const ProcessRow& r) { return r.pid == me; });
  ASSERT_NE(it, rows->end());
  EXPECT_EQ(it->ppid, ::getppid());
  EXPECT_EQ(it->uid, ::getuid());
}

TEST(BroadWorkspaces, ShortPathsAndTheHomeFolderAndItsAncestors) {
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home && *home);
  EXPECT_TRUE(is_broad_workspace("/"));
  EXPECT_TRUE(is_broad_workspace("/Users"));
  EXPECT_TRUE(is_broad_workspace(home));
  EXPECT_TRUE(is_broad_workspace(std::filesystem::path(home).parent_path()));
  EXPECT_FALSE(is_broad_workspace(std::filesystem::path(home) / "projects"));
  EXPECT_FALSE(is_broad_workspace("/srv/www/site"));
}

// A listing as ps would give it: the engine (100) under 50, its agent program 200 (group 200),
// the program's dev server and that server's children, and strangers.
struct Attribution {
  ProcessSnapshot s;
  std::map<pid_t, std::string> cwds;
  Attribution() {
    s.me = 100;
    s.uid = 501;
    s.now_ms = 1'000'000;
    s.known = {200};
    s.owners = {{200, "a1"}, {1, "a1"}, {0, "a1"}};
    s.roots = {{"a1", "/work/one"}, {"a2", "/work/one/inner"}, {"a3", "/work/two"}};
  }
  void row(int32_t pid, int32_t ppid, int32_t pgid, const std::string& command, uint32_t uid = 501,
           bool tty = false, int64_t elapsed = 10) {
    s.rows.push_back({pid, ppid, pgid, uid, tty, elapsed, command});
  }
  std::map<int32_t, std::string> run() const {
    std::map<int32_t, std::string> out;
    for (const auto& p : attribute_processes(s, [&](pid_t pid) -> std::optional<std::string> {
           auto it = cwds.find(pid);
           if (it == cwds.end()) return std::nullopt;
           return it->second;
         })) {
      out[p.pid] = p.agent_id.value_or("<none>");
    }
    return out;
  }
};

TEST(AgentProcessAttribution, GroupsDescentAndWorkingFolders) {
  Attribution a;
  a.row(50, 1, 50, "shell");
  a.row(100, 50, 100, "pellakin serve");
  a.row(200, 100, 200, "claude -p");        // the running agent program: the engine's own
  a.row(201, 200, 200, "npm run dev");      // its dev server, same group
  a.row(203, 202, 203, "esbuild --watch");  // grandchild listed before its parent: one more pass
  a.row(202, 201, 202, "node vite");
  a.row(300, 1, 300, "sleep 600");          // started in a workspace, owned by the first root
  a.cwds[300] = "/work/one/inner/src";
  a.row(301, 1, 301, "vim notes", 501, true);  // interactive: never by working folder
  a.cwds[301] = "/work/two";
  a.row(302, 1, 302, "make", 502);  // another user
  a.cwds[302] = "/work/two";
  a.row(303, 100, 303, "ps -axww");  // the engine's own one-shot child
  a.cwds[303] = "/work/two";
  a.row(304, 1, 304, "tail -f x");
  a.cwds[304] = "/work/twofold";  // a name that only starts like a workspace
  a.row(400, 2, 0, "[kworker/0]");  // kernel threads in group 0
  a.row(401, 1, 1, "agetty");
  a.row(50000, 300, 50000, "child of a folder match");  // folder owners are not passed on
  const std::map<int32_t, std::string> want = {{201, "a1"}, {202, "a1"}, {203, "a1"}, {300, "a1"}};
  EXPECT_EQ(a.run(), want);

  // Once the agent program is no longer the engine's, its pid may be anyone's: the leader is
  // not taken by its group, its members still are.
  a.s.known.clear();
  auto after = a.run();
  EXPECT_FALSE(after.contains(200));
  EXPECT_EQ(after.at(201), "a1");
}

TEST(AgentProcessAttribution, DescentStopsAfterEightPasses) {
  Attribution a;
  a.row(200, 100, 200, "claude");
  // A chain whose every link runs against the row order: 211 is the child of 200, 210 of 211, ...
  for (int32_t i = 0; i < 10; ++i) a.row(201 + i, 202 + i, 201 + i, "link");
  a.s.rows.push_back({211, 200, 211, 501, false, 1, "first"});
  auto got = a.run();
  EXPECT_TRUE(got.contains(211));
  EXPECT_TRUE(got.contains(204));  // the eighth pass reaches the seventh link below 211
  EXPECT_FALSE(got.contains(203));
}

TEST(AgentProcessAttribution, CommandsAreMaskedAndCut) {
  Attribution a;
  a.row(200, 100, 200, "claude");
  std::string flags;
  for (int i = 0; i < 100; ++i) flags += " -v";
  a.row(201, 200, 200, "mysql -psecret123 -h db git clone https://ann:pw@host/r.git" + flags);
  auto list = attribute_processes(a.s, [](pid_t) { return std::nullopt; });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].command.find("secret123"), std::string::npos);
  EXPECT_EQ(list[0].command.find("ann:pw"), std::string::npos);
  EXPECT_TRUE(list[0].command.starts_with("mysql -p*** -h db git clone https://***@host/r.git -v -v"));
  EXPECT_EQ(list[0].command.size(), 300u);
  EXPECT_EQ(list[0].started_at, 1'000'000 - 10'000);
  EXPECT_TRUE(agent_processes_json(list).starts_with(R"([{"pid":201,"command":"mysql -p***)"));
}

}  // namespace
}  // namespace pellakin::chat
