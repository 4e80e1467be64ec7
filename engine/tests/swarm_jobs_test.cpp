// Swarm jobs end to end: `pellakin serve` with the scripted claude calling the engine's tools
// through `pellakin mcp`, on real git repositories. A run in a worktree thread splits its task
// into job threads, is told once they all finished, and merges them back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json/json.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/tests/support/swarm_road.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;
namespace stdfs = std::filesystem;

constexpr std::string_view first_note =
    "This run uses one of the bot's parallel runs: end your turn now so every job can run at once.";
constexpr std::string_view finished_text = "Swarm jobs finished: 2 done, 0 failed. Call integrate, or fix failures.";

Json spawn_call(const Json& jobs) { return Json{{"name", "spawn_threads"}, {"arguments", {{"jobs", jobs}}}}; }

// Runs in start order: the parent's spawn, the two jobs (each writes `job_file`), then every later
// turn waits for `gate` and ends.
std::string swarm_scenario(const Json& spawn_steps, const Json& job_file, const stdfs::path& gate) {
  Json job = {{"steps", Json::array({Json{{"write_file", job_file}}, Json::parse(R"({"done": {"result": "ok"}})")})}};
  Json later = {{"steps", Json::array({Json{{"wait_file", gate.string()}}, Json::parse(R"({"done": {"result": "ok"}})")})}};
  Json scenario = {{"session_id", "11111111-2222-4333-8444-555555555555"},
                   {"runs", Json::array({Json{{"steps", spawn_steps}}, job, job, later})}};
  return json::write(scenario);
}

Json two_jobs() {
  return Json::parse(R"([{"title": "Alpha", "prompt": "Write the alpha part"},
                         {"title": "Beta", "prompt": "Write the beta part"}])");
}

// The parent's turn: it starts the two jobs and ends.
Json spawn_two_jobs() {
  return Json::array(
      {mcp_client_step(Json::array({spawn_call(two_jobs())})), Json{{"done", {{"result", "jobs started"}}}}});
}


std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The parent's split ends, its two jobs run and the parent's turn about them is done: the jobs'
// ids (fewer than two when any of it did not happen).
std::vector<int64_t> jobs_once_announced(SwarmRoad& s) {
  if (s.run_split() != "done") return {};
  auto ids = s.job_ids();
  const std::string swarm_done =
      fmt::format("SELECT COUNT(*) FROM tasks WHERE thread_id = {} AND source = 'swarm' AND status = 'done'", s.parent);
  if (ids.size() != 2u || s.wait_value(swarm_done, 1) != 1) return {};
  return ids;
}

TEST(SwarmJobs, JobsRunInTheirOwnWorktreesAreAnnouncedOnceAndMergeIntoTheParentsBranch) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  const Json spawn_steps = spawn_two_jobs();
  const Json job_file = {{"path", "job-{folder}.txt"}, {"text", "{folder}\n"}};
  SwarmRoad s(swarm_scenario(spawn_steps, job_file, "/nonexistent"));
  // The gate lies beside the fake's own files, where a sandboxed run sees it.
  const auto gate = s.road.folder("gates") / "announcement-may-end";
  s.road.write_scenario(swarm_scenario(spawn_steps, job_file, gate));
  // The check passes in each job (one job file) and fails on the merged branch (two).
  const std::string check = "test $(ls job-*.txt | wc -l) -lt 2";
  ASSERT_TRUE(s.set_up(Json{{"verifyScript", check}})) << s.road.why();
  const std::string base = trimmed(git(s.worktree, {"rev-parse", "HEAD"}));

  ASSERT_EQ(s.run_split(), "done");
  Json answer = s.spawn_answer();
  ASSERT_EQ(answer.value("isError", true), false) << json::write(answer);
  auto spawned = json::parse(answer["text"].get<std::string>());
  ASSERT_TRUE(spawned) << json::write(answer);
  auto ids = s.job_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ((*spawned)["jobs"], Json::parse(fmt::format(R"([{{"threadId":{},"title":"Alpha"}},{{"threadId":{},"title":"Beta"}}])",
                                                         ids[0], ids[1])));
  ASSERT_FALSE((*spawned)["notes"].empty());
  EXPECT_EQ((*spawned)["notes"][0], first_note);
  EXPECT_EQ((*spawned)["notes"].size(), 2u) << "and the note on the missing setup script";

  // Each job thread got a ready worktree of its own at the parent's HEAD.
  EXPECT_EQ(s.wait_value(fmt::format("SELECT COUNT(*) FROM swarm_children WHERE parent_id = {} AND state = 'started'"
                                     " AND base = '{}'",
                                     s.parent, base),
                         2),
            2);
  for (int64_t id : ids) {
    auto db = s.road.db();
    auto row = db.query("SELECT workspace_state, worktree_path FROM threads WHERE id = ?1", id).value();
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.text(0), "ready");
    ASSERT_TRUE(row.opt_text(1));
    EXPECT_NE(*row.opt_text(1), s.worktree);
    EXPECT_EQ(trimmed(git(*row.opt_text(1), {"rev-parse", "HEAD"})), base);
    // Queued by the parent's run: judged by what that run reached if the agent is widened
    // before the job comes up.
    EXPECT_EQ(db.query_value<std::string>("SELECT sender_id FROM tasks WHERE thread_id = ?1", id).value(), s.agent);
  }

  // Both jobs end: the parent is told once, as a system message and a queued turn of its own.
  const std::string swarm_tasks = fmt::format("SELECT COUNT(*) FROM tasks WHERE thread_id = {} AND source = 'swarm'", s.parent);
  ASSERT_EQ(s.wait_value(swarm_tasks, 1), 1);
  {
    auto db = s.road.db();
    auto prompt = db.query_value<std::string>("SELECT prompt FROM tasks WHERE thread_id = ?1 AND source = 'swarm'", s.parent);
    EXPECT_EQ(prompt.value().value_or(""), finished_text);
    auto told = db.query_value<int64_t>(
        "SELECT COUNT(*) FROM messages WHERE thread_id = ?1 AND role = 'system' AND content = ?2", s.parent,
        std::string(finished_text));
    EXPECT_EQ(told.value().value_or(0), 1);
  }
  // While that turn runs the thread cannot be merged.
  int64_t announced = s.road.sql_value(fmt::format("SELECT id FROM tasks WHERE thread_id = {} AND source = 'swarm'", s.parent));
  ASSERT_EQ(s.wait_value(fmt::format("SELECT status = 'running' FROM tasks WHERE id = {}", announced), 1), 1);
  EXPECT_EQ(s.swarm_integrate_reply(), "error: Thread is running");

  // A later turn of a job ends: the swarm is not announced again. A message the user sent after it
  // and cancelled in the queue never ran: the job still reads as that turn ended.
  int64_t again = s.send(ids[0], "One more look");
  ASSERT_GT(again, 0);
  int64_t withdrawn = s.send(ids[0], "And another");
  ASSERT_GT(withdrawn, 0);
  ASSERT_TRUE(s.road.rpc("cancel_queued", Json{{"taskId", withdrawn}}));
  std::ofstream(gate) << "go";
  EXPECT_EQ(s.road.wait_task_end(announced), "done");
  EXPECT_EQ(s.road.wait_task_end(again), "done");
  EXPECT_EQ(s.road.sql_value(fmt::format("SELECT status = 'cancelled' FROM tasks WHERE id = {}", withdrawn)), 1);
  EXPECT_EQ(s.road.sql_value(swarm_tasks), 1);

  auto status = s.road.rpc("swarm_status", Json{{"agentId", s.agent}, {"threadId", s.parent}});
  ASSERT_TRUE(status) << s.road.rpc_error("swarm_status", Json{{"agentId", s.agent}, {"threadId", s.parent}});
  ASSERT_EQ((*status)["children"].size(), 2u) << json::write(*status);
  for (const auto& child : (*status)["children"]) {
    EXPECT_EQ(child["state"], "done") << json::write(child);
    EXPECT_EQ(child["filesChanged"], 1) << json::write(child);
    EXPECT_EQ(child["cloud"], false);
    EXPECT_TRUE(child["branch"].is_string());
  }
  EXPECT_EQ((*status)["integrated"], Json::array());

  EXPECT_EQ(s.swarm_integrate_reply(),
            fmt::format(R"({{"merged":[{},{}],"conflict":null,"skipped":[],"applied":true,"note":"Merged 2 job(s) into {}."}})",
                        ids[0], ids[1], s.branch));
  // Every job merged: nothing is left to announce.
  EXPECT_EQ(s.road.sql_value(swarm_tasks), 1);
  std::string log = git(s.worktree, {"log", "--format=%s", s.branch});
  EXPECT_NE(log.find("Alpha (swarm job)"), std::string::npos) << log;
  EXPECT_NE(log.find("Beta (swarm job)"), std::string::npos) << log;
  EXPECT_EQ(git(s.repo, {"branch", "--list", "pellakin-swarm/*"}), "");
  EXPECT_FALSE(stdfs::exists(stdfs::canonical(s.road.data()) / "worktrees" / ".swarm"));
  EXPECT_EQ(s.road.sql_value(fmt::format("SELECT COUNT(*) FROM threads WHERE id IN ({}, {}) AND archived = 1", ids[0], ids[1])), 2);
  EXPECT_EQ(git(s.worktree, {"status", "--porcelain"}), "");
  int files = 0;
  for (const auto& entry : stdfs::directory_iterator(s.worktree))
    if (entry.path().filename().string().starts_with("job-")) ++files;
  EXPECT_EQ(files, 2);

  // The agent's check ran once on the merged code and its failure was told to the thread.
  const std::string check_failed = fmt::format(
      "SELECT COUNT(*) FROM messages WHERE thread_id = {} AND role = 'system' AND content LIKE "
      "'The check `{}` failed after the merge. Output:%'",
      s.parent, check);
  EXPECT_EQ(s.wait_value(check_failed, 1), 1);

  auto after = s.road.rpc("swarm_status", Json{{"agentId", s.agent}, {"threadId", s.parent}});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["integrated"], Json::array({ids[0], ids[1]}));
  EXPECT_EQ(s.swarm_integrate_reply(),
            R"({"merged":[],"conflict":null,"skipped":[],"applied":false,"note":"No finished job to integrate."})");
}

TEST(SwarmJobs, AConflictMergesNothingIntoTheParentAndLeavesNoScratchBehind) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  const Json spawn_steps = spawn_two_jobs();
  const Json job_file = {{"path", "same.txt"}, {"text", "written by {folder}\n"}};
  SwarmRoad s(swarm_scenario(spawn_steps, job_file, "/nonexistent"));
  // The gate lies beside the fake's own files, where a sandboxed run sees it.
  const auto gate = s.road.folder("gates") / "open";
  std::ofstream(gate) << "open";
  s.road.write_scenario(swarm_scenario(spawn_steps, job_file, gate));
  ASSERT_TRUE(s.set_up()) << s.road.why();
  const std::string head = trimmed(git(s.worktree, {"rev-parse", "HEAD"}));
  auto ids = jobs_once_announced(s);
  ASSERT_EQ(ids.size(), 2u) << s.road.fake_log_text();

  EXPECT_EQ(s.swarm_integrate_reply(),
            fmt::format(R"({{"merged":[{}],"conflict":{{"threadId":{},"files":["same.txt"]}},"skipped":[],"applied":false,)"
                        R"("note":"Thread {} conflicts with the jobs merged before it. Nothing changed on {}: resolve it )"
                        R"((read that thread's diff, fix it there or here, then commit) and call integrate again."}})",
                        ids[0], ids[1], ids[1], s.branch));
  EXPECT_EQ(trimmed(git(s.worktree, {"rev-parse", "HEAD"})), head);
  EXPECT_EQ(git(s.repo, {"branch", "--list", "pellakin-swarm/*"}), "");
  EXPECT_FALSE(stdfs::exists(stdfs::canonical(s.road.data()) / "worktrees" / ".swarm"));
  EXPECT_EQ(s.road.sql_value(fmt::format("SELECT COUNT(*) FROM swarm_children WHERE parent_id = {} AND integrated_at IS NOT NULL", s.parent)), 0);
  EXPECT_EQ(s.road.sql_value(fmt::format("SELECT COUNT(*) FROM threads WHERE id IN ({}, {}) AND archived = 0", ids[0], ids[1])), 2);
}

// A job git refuses to merge (its `.gitmodules` asks for a command as the update) is skipped
// with git's reason; the other jobs are still merged, and nothing of the refused one is left.
TEST(SwarmJobs, AJobGitCannotMergeIsSkippedAndTheOthersAreMerged) {
  ASSERT_FALSE(node_program().empty()) << "node is missing: run scripts/setup";
  const Json spawn_steps = spawn_two_jobs();
  const std::string bad_commit =
      "printf '[submodule \"sub\"]\\n\\tpath = sub\\n\\turl = ./none\\n\\tupdate = !prog\\n' > .gitmodules"
      " && git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),sub && git add .gitmodules"
      " && git -c user.name=job -c user.email=job@example.com commit -q -m 'Bad modules' && echo committed";
  Json bad = {{"steps", Json::array({Json{{"tool", "Bash"}, {"input", {{"command", bad_commit}}}, {"run", true}},
                                     Json{{"done", {{"result", "ok"}}}}})}};
  Json good = {{"steps", Json::array({Json{{"write_file", {{"path", "good.txt"}, {"text", "good\n"}}}},
                                      Json{{"done", {{"result", "ok"}}}}})}};
  SwarmRoad s(R"({"steps": []})");
  const auto gate = s.road.folder("gates") / "open";
  std::ofstream(gate) << "open";
  Json later = {{"steps", Json::array({Json{{"wait_file", gate.string()}}, Json{{"done", {{"result", "ok"}}}}})}};
  s.road.write_scenario(json::write(Json{{"session_id", "11111111-2222-4333-8444-555555555555"},
                                         {"runs", Json::array({Json{{"steps", spawn_steps}}, bad, good, later})}}));
  ASSERT_TRUE(s.set_up()) << s.road.why();
  auto ids = jobs_once_announced(s);
  ASSERT_EQ(ids.size(), 2u) << s.road.fake_log_text();

  auto reply = json::parse(s.swarm_integrate_reply());
  ASSERT_TRUE(reply) << s.swarm_integrate_reply();
  ASSERT_EQ((*reply)["merged"].size(), 1u) << json::write(*reply);
  ASSERT_EQ((*reply)["skipped"].size(), 1u) << json::write(*reply);
  const int64_t merged = (*reply)["merged"][0].get<int64_t>();
  const Json& skipped = (*reply)["skipped"][0];
  EXPECT_NE(skipped["threadId"].get<int64_t>(), merged);
  EXPECT_EQ(skipped["reason"], "git could not merge it: fatal: invalid value for 'submodule.sub.update'")
      << json::write(*reply);
  EXPECT_EQ((*reply)["applied"], true);
  EXPECT_EQ((*reply)["note"], fmt::format("Merged 1 job(s) into {}.", s.branch));
  EXPECT_TRUE(stdfs::exists(stdfs::path(s.worktree) / "good.txt"));
  EXPECT_FALSE(stdfs::exists(stdfs::path(s.worktree) / ".gitmodules"));
  EXPECT_EQ(git(s.worktree, {"log", "--format=%s", s.branch}).find("Bad modules"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(stdfs::canonical(s.road.data()) / "worktrees" / ".swarm"));
}

TEST(SwarmJobs, AJobLeftPreparingByAStoppedEngineReadsFailedAfterTheRestart) {
  SwarmRoad s(R"({"steps": []})");
  ASSERT_TRUE(s.set_up()) << s.road.why();
  auto job = s.road.rpc("create_thread", Json{{"agentId", s.agent}, {"title", "Half made"}});
  ASSERT_TRUE(job);
  const int64_t child = (*job)["id"].get<int64_t>();
  s.road.stop(SIGKILL);
  s.road.sql_exec(
      "CREATE TABLE IF NOT EXISTS swarm_children (child_id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL, parent_id "
      "INTEGER NOT NULL, title TEXT NOT NULL, base TEXT NOT NULL, state TEXT NOT NULL, error TEXT, created_at INTEGER "
      "NOT NULL, integrated_at INTEGER)");
  s.road.sql_exec(fmt::format("INSERT INTO swarm_children (child_id, agent_id, parent_id, title, base, state, created_at) "
                              "VALUES ({}, '{}', {}, 'Half made', 'abc', 'preparing', 1)",
                              child, s.agent, s.parent));
  ASSERT_TRUE(s.road.restart()) << s.road.why();
  auto status = s.road.rpc("swarm_status", Json{{"agentId", s.agent}, {"threadId", s.parent}});
  ASSERT_TRUE(status) << s.road.rpc_error("swarm_status", Json{{"agentId", s.agent}, {"threadId", s.parent}});
  ASSERT_EQ((*status)["children"].size(), 1u);
  EXPECT_EQ((*status)["children"][0]["state"], "failed");
  EXPECT_EQ((*status)["children"][0]["error"], "Interrupted while preparing (the app stopped)");
  EXPECT_EQ(s.road.rpc_error("swarm_status", Json{{"agentId", "nobody"}, {"threadId", s.parent}}), "Unknown thread");
}

}  // namespace
}  // namespace pellakin::e2e
