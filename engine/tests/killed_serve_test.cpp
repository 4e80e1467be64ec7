// `pellakin serve` killed (SIGKILL) in the middle of a coding user's work, then started again on
// the same data folder: a Commit whose hook was still going and a workflow run whose agent step
// was still going. Nothing is told as done that was not, nothing is left "running", the
// repository and the database are whole, and the same work goes through on the new start. Real
// `pellakin serve` runs of the scripted claude, sandbox on and off, as the test's own user and
// as uid 65534.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"
#include "engine/testing/workflow_run.hpp"

namespace pellakin::e2e::killed_serve {
namespace {

using namespace pellakin::testing;
namespace kfs = std::filesystem;

// Whether a process of the machine (in whatever namespace it runs) has `folder` as its working
// folder, as /proc shows it.
bool runs_in(const kfs::path& folder) {
  struct stat want {};
  if (::stat(folder.c_str(), &want) != 0) return false;
  std::error_code e;
  for (const auto& proc : kfs::directory_iterator("/proc", e)) {
    struct stat got {};
    if (::stat((proc.path() / "cwd").c_str(), &got) == 0 && got.st_dev == want.st_dev && got.st_ino == want.st_ino)
      return true;
  }
  return false;
}

// 1. A Commit whose pre-commit hook waits: the engine is killed meanwhile. At the next start the
//    repository holds no part of that Commit, nothing of it runs on, and the same Commit again
//    records the files, its hook run to its end.
void check_commit_cut_off(std::optional<uid_t> as, bool sandbox) {
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  const kfs::path ws = c.project("Kit");
  put_file(ws / ".git/hooks/pre-commit",
           "#!/bin/sh\necho started > hook-started\n[ -e let-go ] || cat gate > /dev/null\necho ran >> hook-report\n");
  kfs::permissions(ws / ".git/hooks/pre-commit", kfs::perms(0755));
  std::ofstream(ws / ".git/info/exclude", std::ios::app) << "gate\nhook-started\nhook-report\nlet-go\n";
  ASSERT_EQ(::mkfifo((ws / "gate").c_str(), 0600), 0);
  put_file(ws / "work.txt", "work\n");
  c.hand_over();
  const std::string agent = c.agent("Kit", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  const std::string head = c.read_git(ws, {"rev-parse", "HEAD"});

  // The press waits on its hook; its answer never comes.
  std::thread press([&] { c.rpc("git_commit", Json{{"agentId", agent}, {"message", "work"}}); });
  const bool hooked = eventually([&] { return kfs::exists(ws / "hook-started"); },
                                 std::chrono::seconds(60));
  c.road().stop(SIGKILL);
  press.join();
  ASSERT_TRUE(hooked) << "the hook never started";

  ASSERT_TRUE(c.road().restart()) << c.why();
  EXPECT_TRUE(eventually([&] { return !runs_in(ws); }, std::chrono::seconds(30)))
      << "the cut-off Commit's hook went on after the next start";
  EXPECT_EQ(c.read_git(ws, {"rev-parse", "HEAD"}), head);
  EXPECT_FALSE(kfs::exists(ws / "hook-report"));
  EXPECT_EQ(c.read_git(ws, {"fsck", "--no-progress"}), "");

  put_file(ws / "let-go", "");
  c.give(ws / "let-go");
  Json again = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "work"}});
  EXPECT_EQ(again.value("ok", false), true) << json::write(again);
  EXPECT_EQ(c.read_git(ws, {"log", "-1", "--format=%s"}), "work");
  EXPECT_EQ(c.read_git(ws, {"show", "--name-only", "--format=", "HEAD"}), "work.txt");
  EXPECT_EQ(read_file(ws / "hook-report"), "ran\n");
  EXPECT_EQ(c.read_git(ws, {"status", "--porcelain"}), "");
}

// 2. A workflow run whose agent step's turn is still going: the engine is killed meanwhile. At
//    the next start the run, its step and the step's turn are failed with why (never done, never
//    left running), the agent is idle, and the workflow's next run goes through to its end.
void check_workflow_run_cut_off(std::optional<uid_t> as, bool sandbox) {
  CodingRoad c(as, sandbox);
  ASSERT_TRUE(c.ready()) << c.why();
  const kfs::path ws = c.project("Wes");
  c.hand_over();
  const std::string agent = c.agent("Wes", Json{{"workspace", ws.string()}});
  ASSERT_FALSE(agent.empty());
  const Json write{{"tool", "Bash"}, {"input", Json{{"command", "echo started > flow.txt"}}}, {"run", true}};
  c.road().write_scenario(
      json::write(Json{{"runs", Json::array({Json{{"steps", Json::array({write, Json{{"hang", true}}})}}})}}));
  auto flow = save_agent_step_workflow(c.road(), agent, "Go");
  ASSERT_TRUE(flow);
  const int64_t run = start_workflow_run(c.road(), *flow);
  ASSERT_GT(run, 0);
  ASSERT_TRUE(eventually([&] { return read_file(ws / "flow.txt") == "started\n"; }, std::chrono::seconds(60)))
      << c.road().fake_log_text();

  ASSERT_TRUE(c.road().restart(SIGKILL)) << c.why();
  Json got = c.road().rpc("get_workflow_run", Json{{"id", run}}).value_or(Json());
  EXPECT_EQ(got["run"]["status"], "failed") << json::write(got);
  EXPECT_EQ(got["run"]["error"], "Interrupted by restart") << json::write(got);
  ASSERT_EQ(got["steps"].size(), 2u) << json::write(got);
  EXPECT_EQ(got["steps"][1]["status"], "failed") << json::write(got);
  EXPECT_EQ(c.road().sql_value("SELECT COUNT(*) FROM tasks WHERE status IN ('running', 'queued')"), 0);
  EXPECT_EQ(c.road().sql_value("SELECT COUNT(*) FROM agents WHERE status = 'running'"), 0);
  EXPECT_EQ(c.road().sql_value("SELECT COUNT(*) FROM workflow_runs WHERE status IN ('running', 'waiting')"), 0);

  c.road().write_scenario(SandboxRoad::turn_scenario("echo again > flow.txt"));
  got = settled_workflow_run(c.road(), start_workflow_run(c.road(), *flow));
  EXPECT_EQ(got["run"]["status"], "completed") << json::write(got) << c.chat_text(agent);
  EXPECT_EQ(read_file(ws / "flow.txt"), "again\n");
}

template <bool Sandbox>
struct KilledRows {
  static inline const SandboxCase rows[] = {
      {"ACommitCutOffLeavesNoPartOfItAndGoesThroughAgain",
       [](std::optional<uid_t> as) { check_commit_cut_off(as, Sandbox); }},
      {"AWorkflowRunCutOffIsToldFailedAndTheNextRunGoes",
       [](std::optional<uid_t> as) { check_workflow_run_cut_off(as, Sandbox); }},
  };
};

PELLAKIN_SANDBOX_ON_OFF_CASES(KilledServe, KilledRows);

}  // namespace
}  // namespace pellakin::e2e::killed_serve
