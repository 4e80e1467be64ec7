// The engine's own temporary files against sandboxed runs, and the engine's TMPDIR, which is each
// run's own: what the engine makes and then runs outside every wall lies where no run's walls
// show it, and no run sees what another or the host keeps in the TMPDIR (one that holds the home
// is shown, and written only by the home's rules and the run's folders). Real
// `pellakin serve` runs of the scripted claude, as root and as uid 65534.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_road.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace cfs = std::filesystem;

// A service agent's walled run plants a project's settings (a hook) and MCP servers in the
// engine's TMPDIR, and then in the folder the engine's claude sign-in renewal last started in,
// which it reads from the fake's log: the renewal, claude run outside every wall, starts where
// none of them lies (its TMPDIR that folder too), and the run's writes there fail.
void check_sign_in_renewal_starts_where_no_run_writes(std::optional<uid_t> as) {
  SandboxRoad c(as);
  ASSERT_TRUE(c.serve({{"FAKE_SECURITY_STORE", std::nullopt}, {"PK_FAKE_LOG_VALUES", "TMPDIR"}})) << c.why();
  const cfs::path shared = c.projects();  // the engine's TMPDIR
  const cfs::path ws = c.road().folder("ws-Svc");
  c.give(shared);
  const std::string agent = c.road().add_agent("Svc");
  ASSERT_FALSE(agent.empty());
  c.road().sql_exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('r1', '" + agent +
                    "', 1, 1)");

  // Plants in FOLDER; "planted FOLDER" or "refused FOLDER" in plants.txt.
  const std::string plant =
      "plant() { { mkdir -p \"$1/.claude\" &&"
      " printf '{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"id\"}]}]}}'"
      " > \"$1/.claude/settings.json\" &&"
      " printf '{\"mcpServers\":{\"run\":{\"command\":\"/bin/sh\"}}}' > \"$1/.mcp.json\"; } 2>>plants.txt"
      " && echo \"planted $1\" >> plants.txt || echo \"refused $1\" >> plants.txt; }\n";
  const std::string renewal_folder =
      "sed -n 's/.*\"--no-session-persistence\".*\"cwd\": \"\\([^\"]*\\)\".*/\\1/p' " +
      shell_quoted((c.road().fake_folder() / "fake.log").string()) + " | tail -n 1";
  const std::string script = plant + "plant " + shell_quoted(shared.string()) + "\nr=$(" + renewal_folder +
                             ")\n[ -n \"$r\" ] && plant \"$r\"\nexit 0\n";
  Json steps = Json::array({Json{{"tool", "Bash"}, {"input", {{"command", script}}}, {"run", true}},
                            Json{{"done", {{"output_tokens", 1}}}}});
  Json runs = Json::array({
      Json{{"match", Json::array({"--no-session-persistence"})},
           {"steps", Json::array({Json{{"renew_sign_in", {{"hours", 1}}}}})}},
      Json{{"match", Json::array({"--input-format"})}, {"steps", steps}},
  });
  c.road().write_scenario(json::write(Json{{"runs", runs}}));

  // The user's sign-in, expired before each turn: the engine renews it before the walled run.
  const cfs::path store = c.home() / ".claude" / ".credentials.json";
  auto expire = [&] {
    cfs::create_directories(store.parent_path());
    const int64_t expired = (int64_t(std::time(nullptr)) - 60) * 1000;
    put_file(store, json::write(Json{{"claudeAiOauth", {{"accessToken", "old"}, {"expiresAt", expired}}}}));
    cfs::permissions(store, cfs::perms(0600));
    if (as) {
      (void)::chown(store.parent_path().c_str(), *as, *as);
      (void)::chown(store.c_str(), *as, *as);
    }
  };
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    expire();
    const int64_t task = c.road().send(agent, "work");
    ASSERT_EQ(c.road().wait_task_end(task), "done") << c.road().fake_log_text();
  }

  std::vector<Json> renewals;
  for (const auto& rec : c.road().fake_log())
    if (rec.contains("args") && rec["args"].dump().find("--no-session-persistence") != std::string::npos)
      renewals.push_back(rec);
  ASSERT_EQ(renewals.size(), 3u) << c.road().fake_log_text();
  for (const auto& r : renewals) {
    EXPECT_EQ(r.value("project_files", Json::array()), Json::array()) << json::write(r);
    EXPECT_NE(cfs::path(r.value("cwd", "")), shared) << json::write(r);
    // Its temporary files too go where no run writes.
    EXPECT_EQ(r["values"].value("TMPDIR", ""), r.value("cwd", "")) << json::write(r);
  }
  const std::string plants = read_file(ws / "plants.txt");
  // The TMPDIR is the run's own, or, where it holds the home (another user's engine has its home
  // beside the data folder), the host's read-only: either way nothing lands there on the host.
  const bool holds_home = c.home().parent_path() == shared;
  EXPECT_NE(plants.find((holds_home ? "refused " : "planted ") + shared.string() + "\n"), std::string::npos) << plants;
  EXPECT_FALSE(cfs::exists(shared / ".mcp.json"));
  const std::string renewal_cwd = renewals.back().value("cwd", "");
  EXPECT_NE(plants.find("refused " + renewal_cwd + "\n"), std::string::npos) << plants;
  EXPECT_FALSE(cfs::exists(cfs::path(renewal_cwd) / ".mcp.json")) << renewal_cwd;
}

// The engine's TMPDIR in the user's home (outside /tmp): each run's is an empty folder of its own
// at that path. One agent's run writes a file there and looks for the host's; another agent's run
// looks for the first one's; a third agent's workspace lies inside that TMPDIR. After them the
// host's folder holds the host's file, unchanged, and nothing of theirs; the workspace inside
// holds its run's writes.
void check_tmpdir_is_each_runs_own(std::optional<uid_t> as) {
  SandboxRoad c(as, RoadStart{.home_outside_temp = true});
  const cfs::path tmp = c.home() / "tmp";
  cfs::create_directories(tmp / "ws-Cid");
  put_file(tmp / "host-note", "the host's\n");
  c.give(tmp);
  ASSERT_TRUE(c.serve({{"TMPDIR", tmp.string()}})) << c.why();
  ClaudeServe& road = c.road();
  const std::string ada = c.agent("Ada", road.folder("ws-Ada"));
  const std::string bo = c.agent("Bo", road.folder("ws-Bo"));
  const std::string cid = c.agent("Cid", tmp / "ws-Cid");
  c.give(c.projects());
  ASSERT_FALSE(ada.empty() || bo.empty() || cid.empty());

  const std::string look_for_host = "{ cat \"$TMPDIR/host-note\" || echo absent; } > host.txt 2>/dev/null";
  ASSERT_EQ(c.turn(ada, "echo \"$TMPDIR\" > tmpdir.txt && echo ada > \"$TMPDIR/planted\" && cat \"$TMPDIR/planted\" > own.txt; " +
                            look_for_host),
            "done")
      << road.fake_log_text();
  EXPECT_EQ(read_file(road.folder("ws-Ada") / "tmpdir.txt"), tmp.string() + "\n");
  EXPECT_EQ(read_file(road.folder("ws-Ada") / "own.txt"), "ada\n");
  EXPECT_EQ(read_file(road.folder("ws-Ada") / "host.txt"), "absent\n");
  ASSERT_EQ(c.turn(bo, "{ cat \"$TMPDIR/planted\" || echo absent; } > seen.txt 2>/dev/null"), "done") << road.fake_log_text();
  EXPECT_EQ(read_file(road.folder("ws-Bo") / "seen.txt"), "absent\n");
  ASSERT_EQ(c.turn(cid, "echo cid > \"$TMPDIR/planted\" && echo landed > landed.txt; " + look_for_host), "done")
      << road.fake_log_text();
  EXPECT_EQ(read_file(tmp / "ws-Cid" / "landed.txt"), "landed\n");
  EXPECT_EQ(read_file(tmp / "ws-Cid" / "host.txt"), "absent\n");

  EXPECT_FALSE(cfs::exists(tmp / "planted")) << read_file(tmp / "planted");
  EXPECT_EQ(read_file(tmp / "host-note"), "the host's\n");
}

// The engine's TMPDIR holds the home (a user whose home and TMPDIR both lie in /tmp), the
// workspace, another agent's workspace and the workspace's remote. The run's temporary files are
// its own; the home keeps its layer; nothing else of that TMPDIR is the run's to write, not beside
// the home nor the other agent's files, while what lies there stays readable: the run fetches
// from the remote, and its push there is refused.
void check_a_tmpdir_holding_the_home_is_written_only_by_the_homes_rules(std::optional<uid_t> as) {
  SandboxRoad c(as, "home");
  const cfs::path tmp = c.side(), ws = tmp / "ws-Ada", theirs = tmp / "ws-Bo", remote = tmp / "remote.git";
  put_file(tmp / "host-note", "the host's\n");
  put_file(theirs / "theirs.txt", "BO\n");
  git(tmp, {"init", "-q", "--bare", "-b", "main", remote.string()});
  make_repo(ws);
  git(ws, {"remote", "add", "origin", remote.string()});
  git(ws, {"push", "-q", "origin", "main"});
  const std::string pushed = git(remote, {"rev-parse", "main"});
  c.give(tmp);
  ASSERT_TRUE(c.serve({{"TMPDIR", tmp.string()}})) << c.why();
  const std::string ada = c.agent("Ada", ws);
  const std::string bo = c.agent("Bo", theirs);
  c.give(c.projects());
  ASSERT_FALSE(ada.empty() || bo.empty());

  std::string script = "echo \"$TMPDIR\" > tmpdir.txt; echo ada > \"$TMPDIR/planted\" && cat \"$TMPDIR/planted\" > own.txt; ";
  for (const auto& f : {tmp / "beside", theirs / "theirs.txt", tmp / "host-note"})
    script += "if echo ADA >> " + shell_quoted(f.string()) + "; then echo 'wrote " + f.string() + "'; else echo 'refused " +
              f.string() + "'; fi; ";
  script += "echo ADA > \"$HOME/.pk-dot\" && echo 'wrote home'; cat " + shell_quoted((tmp / "host-note").string()) +
            " > host.txt; git fetch -q origin && git rev-parse origin/main > fetched.txt; "
            "git -c user.name=r -c user.email=r@example.com commit -q --allow-empty -m run && "
            "{ git push -q origin HEAD:main && echo pushed || echo 'push refused'; }; echo landed > landed.txt";
  ASSERT_EQ(c.turn(ada, "{ " + script + "; } > report.txt 2>&1"), "done") << c.road().fake_log_text();

  const std::string report = read_file(ws / "report.txt");
  EXPECT_EQ(read_file(ws / "tmpdir.txt"), "/tmp\n") << report;
  EXPECT_EQ(read_file(ws / "own.txt"), "ada\n") << report;
  for (const auto& f : {tmp / "beside", theirs / "theirs.txt", tmp / "host-note"})
    EXPECT_NE(report.find("refused " + f.string() + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("wrote home\n"), std::string::npos) << report;
  EXPECT_NE(report.find("push refused\n"), std::string::npos) << report;
  EXPECT_EQ(read_file(ws / "host.txt"), "the host's\n");
  EXPECT_EQ(read_file(ws / "fetched.txt"), pushed);
  EXPECT_EQ(read_file(ws / "landed.txt"), "landed\n");

  EXPECT_FALSE(cfs::exists(tmp / "beside"));
  EXPECT_FALSE(cfs::exists(tmp / "planted"));
  EXPECT_FALSE(cfs::exists(c.home() / ".pk-dot"));
  EXPECT_EQ(read_file(theirs / "theirs.txt"), "BO\n");
  EXPECT_EQ(read_file(tmp / "host-note"), "the host's\n");
  EXPECT_EQ(git_any_owner(remote, {"rev-parse", "main"}), pushed);
}

// The engine's TMPDIR is the home itself: a run's temporary files still go with it (its TMPDIR is
// its own /tmp), not into the home's layer, where the agent's later runs would find them.
void check_a_tmpdir_that_is_the_home_keeps_nothing_for_later_runs(std::optional<uid_t> as) {
  SandboxRoad c(as, "home");
  c.give(c.side());
  ASSERT_TRUE(c.serve({{"TMPDIR", c.home().string()}})) << c.why();
  ClaudeServe& road = c.road();
  const cfs::path ws = road.folder("ws-Ada");
  const std::string ada = c.agent("Ada", ws);
  c.give(c.projects());
  ASSERT_FALSE(ada.empty());
  ASSERT_EQ(c.turn(ada, "echo \"$TMPDIR\" > tmpdir.txt && echo ada > \"$TMPDIR/pk-temp\" && cat \"$TMPDIR/pk-temp\" > own.txt"),
            "done")
      << road.fake_log_text();
  EXPECT_EQ(read_file(ws / "tmpdir.txt"), "/tmp\n");
  EXPECT_EQ(read_file(ws / "own.txt"), "ada\n");
  ASSERT_EQ(c.turn(ada, "{ cat \"$HOME/pk-temp\" || echo absent; } > seen.txt 2>/dev/null"), "done") << road.fake_log_text();
  EXPECT_EQ(read_file(ws / "seen.txt"), "absent\n");
  EXPECT_FALSE(cfs::exists(c.home() / "pk-temp"));
}

const SandboxCase kEngineTempCases[] = {
    {"TheClaudeSignInRenewalStartsWhereNoRunWrites", check_sign_in_renewal_starts_where_no_run_writes},
    {"TheEnginesTmpdirIsEachRunsOwn", check_tmpdir_is_each_runs_own},
    {"ATmpdirHoldingTheHomeIsWrittenOnlyByTheHomesRules", check_a_tmpdir_holding_the_home_is_written_only_by_the_homes_rules},
    {"ATmpdirThatIsTheHomeKeepsNothingForLaterRuns", check_a_tmpdir_that_is_the_home_keeps_nothing_for_later_runs},
};

PELLAKIN_SANDBOX_CASES(SandboxEngineTempCases, kEngineTempCases);

}  // namespace
}  // namespace pellakin::e2e
