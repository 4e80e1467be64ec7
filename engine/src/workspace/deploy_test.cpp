// Deploy requests against real scripts: one deploy at a time, verdicts, the log, the refusals
// that touch nothing, the end report of a run that ended first, and the outcome history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/rt/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/coding_git/git_relay_config.hpp"
#include "engine/src/workspace/deploy_jobs.hpp"
#include "engine/src/workspace/deploy_outcomes.hpp"
#include "engine/src/workspace/deploy_request.hpp"

namespace pellakin::workspace {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A data folder, a project and a deploy script kept in a folder of its own; the run places
// are the project's, so the temporary folder itself is not one of them here.
class DeployRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir_ / "data");
    stdfs::create_directories(dir_ / "project");
    stdfs::create_directories(dir_ / "tools/deploy");
  }
  std::string data() const { return (dir_ / "data").string(); }
  std::string project() const { return stdfs::canonical(dir_ / "project").string(); }
  std::string script(const std::string& name, const std::string& body) {
    return dir_.write("tools/deploy/" + name, "#!/bin/sh\n" + body, 0755).string();
  }
  void store(const std::string& program, const std::string& env_json = "{}") {
    dir_.write("data/deploy.json",
               "{\"" + project() + "\": {\"command\": [\"" + program + "\"], \"env\": " + env_json + "}}");
  }
  std::shared_ptr<DeployContext> context(int64_t task, std::optional<std::string> pushed) {
    auto c = std::make_shared<DeployContext>();
    c->data_dir = data();
    c->project_dir = project();
    c->branch = "feature";
    c->run_places = {project()};
    c->allowed_roots = {stdfs::canonical(dir_.path()).string()};
    c->run_started = DeployClock::now();
    c->run_pushed_commit = std::make_shared<coding_git::PushedCommitCell>(pushed);
    c->task_id = task;
    return c;
  }
  std::string ask_once(std::shared_ptr<DeployContext> c) { return rt::block_on(deploy_request(c)); }
  // The slot is given back just after the waiters of the deploy before are woken.
  std::string ask(std::shared_ptr<DeployContext> c) {
    std::string answer;
    EXPECT_TRUE(testing::eventually([&] {
      answer = ask_once(c);
      return !answer.starts_with("deploy: busy");
    }));
    return answer;
  }
  std::string log() const { return testing::read_file(dir_ / "data/deploy.log"); }
  bool log_exists() const { return stdfs::exists(dir_ / "data/deploy.log"); }
  void TearDown() override {
    for (int64_t task : {1, 2, 3}) remove_deploy_job(data(), task);
  }

  testing::TempDir dir_;
};

TEST_F(DeployRequests, OneDeployPerCommitWithItsVerdictLoggedAndSecretsRedacted) {
  store(script("go.sh", "echo \"token $TOKEN in $DEPLOY_CACHE_DIR\"\necho short $SHORT\n"),
        R"({"TOKEN": "abcd1234", "SHORT": "xyz"})");
  auto c = context(1, "c0ffee1");
  std::string cache = data() + "/deploy-cache";
  std::string verdict = ask(c);
  EXPECT_EQ(verdict, "deploy: done, green\nexit: 0\nlast lines of its output:\ntoken [REDACTED] in " + cache +
                         "\nshort xyz\n");
  EXPECT_EQ(log(), "task 1 commit c0ffee1\n" + verdict + "\n\n");
  // The same commit again: the stored verdict, no second run.
  EXPECT_EQ(ask(context(1, "c0ffee1")), verdict);
  EXPECT_EQ(log(), "task 1 commit c0ffee1\n" + verdict + "\n\n");
  // A new push deploys again.
  EXPECT_THAT(ask(context(1, "beef")), StartsWith("deploy: done, green\n"));
  EXPECT_THAT(log(), HasSubstr("task 1 commit beef\n"));
}

TEST_F(DeployRequests, RefusalsTellWhyAndTouchNoJobAndNoLog) {
  auto nothing = ask(context(1, "c0ffee1"));
  EXPECT_THAT(nothing, StartsWith("deploy: refused\nNo deploy command is stored on this computer for this project"));

  std::string ok = script("ok.sh", "true\n");
  struct Case {
    std::string program, env, starts;
  } cases[] = {
      {ok, R"({"LD_PRELOAD": "/usr/lib/x.so"})", "deploy: refused\nThe stored deploy command sets a variable"},
      {ok, R"({"dyld_insert_libraries": "x"})", "deploy: refused\nThe stored deploy command sets a variable"},
      {project() + "/deploy.sh", "{}", "deploy: refused\nThe stored deploy command is kept where a run could"},
      {"/home/nobody/deploy.sh", "{}", "deploy: refused\nThe stored deploy command is kept where a run could"},
      {ok, R"({"OUT": ")" + project() + R"(/out"})", "deploy: refused\nThe stored deploy command is kept where"},
      // Outside the folders the stored commands named when the turn started.
      {"/opt/elsewhere/tools/deploy.sh", "{}", "deploy: refused\nThe stored deploy command is kept where"},
  };
  for (const auto& c : cases) {
    store(c.program, c.env);
    EXPECT_THAT(ask(context(1, "c0ffee1")), StartsWith(c.starts)) << c.program << " " << c.env;
  }
  store(ok);
  // The agents could not be read when the turn started: which folders their runs write is unknown.
  auto unread = context(1, "c0ffee1");
  unread->run_places_unread = "The agents could not be read (database is locked)";
  EXPECT_THAT(ask(unread), StartsWith("deploy: refused\nThe agents could not be read (database is locked) when this "
                                      "run started, so nothing tells whether a run could have changed"));
  EXPECT_EQ(ask(context(1, std::nullopt)),
            "deploy: refused\nNothing was pushed in this run. Push first (git push origin HEAD:feature), then ask "
            "again.");
  auto before = context(1, "c0ffee1");
  stamp_deploy_change(project());
  EXPECT_THAT(ask(before), StartsWith("deploy: refused\nThe deploy command of this computer was changed while this "
                                      "run was going"));
  EXPECT_FALSE(log_exists());
  auto job = find_deploy_job(data(), 1);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->phase.kind, DeployPhase::Kind::idle);
}

TEST_F(DeployRequests, OneDeployAtATimeAndARunningOneIsWaitedFor) {
  std::string go = (dir_ / "go").string();
  store(script("slow.sh", "echo started\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\necho finished\n"));
  auto first = context(1, "aaa111");
  first->answer_wait = std::chrono::milliseconds(100);
  EXPECT_THAT(ask(first), StartsWith("deploy: running\nCommit aaa111, started "));

  // Another run's deploy is turned away while the slot is held, and its job stays idle.
  EXPECT_EQ(ask_once(context(2, "bbb222")), "deploy: busy\nAnother deploy is running on this computer. Ask again in a minute.");
  EXPECT_EQ(find_deploy_job(data(), 2)->phase.kind, DeployPhase::Kind::idle);

  std::ofstream(go).put('\n');
  EXPECT_EQ(ask(context(1, "aaa111")), "deploy: done, green\nexit: 0\nlast lines of its output:\nstarted\nfinished\n");
  EXPECT_THAT(ask(context(2, "bbb222")), StartsWith("deploy: done, green\n"));
}

TEST_F(DeployRequests, RedExitsAndSignals) {
  struct Case {
    std::string body, first_lines;
  } cases[] = {
      {"echo broke >&2\nexit 3\n", "deploy: done, red\nexit: 3\n"},
      {"kill -KILL $$\n", "deploy: done, red\nexit: none (ended by a signal)\n"},
  };
  int64_t task = 1;
  for (const auto& c : cases) {
    store(script("red" + std::to_string(task) + ".sh", c.body));
    std::string verdict = ask(context(task++, "c1"));
    EXPECT_THAT(verdict, StartsWith(c.first_lines + "The deploy did not go through.")) << verdict;
  }
}

TEST_F(DeployRequests, ATimedOutDeployLeavesNoProcessOfItsGroup) {
  std::string pid_file = (dir_ / "group").string();
  store(script("hang.sh", "trap '' TERM\necho $$ > " + pid_file + "\nsleep 600 &\nsleep 600\n"));
  auto c = context(1, "c1");
  c->run_limit = std::chrono::milliseconds(300);
  std::string verdict = ask(c);
  EXPECT_THAT(verdict, StartsWith("deploy: done, timed out\nexit: none (ended after 0 minutes)\nThe deploy did not "
                                  "finish. Do not retry: report it to the owner.\nlast lines of its output:\n"));
  pid_t group = std::stoi(testing::read_file(pid_file));
  ASSERT_GT(group, 1);
  EXPECT_TRUE(testing::eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }));
}

TEST_F(DeployRequests, TheRunsEndReportsAVerdictNoRequestReadOnce) {
  std::string go = (dir_ / "go").string();
  store(script("wait.sh", "while [ ! -e " + go + " ]; do sleep 0.05; done\n"));
  auto c = context(3, "0123456789abcdef");
  c->answer_wait = std::chrono::milliseconds(50);
  EXPECT_THAT(ask(c), StartsWith("deploy: running\n"));
  auto before = recent_deploy_ends(data()).size();
  // The run ends while its deploy runs: the runner reports when it is done and drops the job.
  deploy_job_state(data(), 3);
  ASSERT_TRUE(find_deploy_job(data(), 3));
  std::ofstream(go).put('\n');
  ASSERT_TRUE(testing::eventually([&] { return !find_deploy_job(data(), 3); }));
  auto ends = recent_deploy_ends(data());
  ASSERT_EQ(ends.size(), before + 1);
  EXPECT_EQ(ends.back().outcome, "green");
  EXPECT_EQ(ends.back().exit_code, 0);
  EXPECT_EQ(ends.back().commit, "0123456789abcdef");
  EXPECT_EQ(ends.back().folder, "project");

  // A finished deploy the agent did read is not reported again at the run's end.
  auto read = context(2, "fed");
  EXPECT_THAT(ask(read), StartsWith("deploy: done, green"));
  deploy_job_state(data(), 2);
  EXPECT_FALSE(find_deploy_job(data(), 2));
  EXPECT_EQ(recent_deploy_ends(data()).size(), before + 1);
}

// Each turn of a run gets a relay of its own; what one pushed stays the run's until the run ends.
TEST_F(DeployRequests, ALaterTurnOfTheRunDeploysWhatAnEarlierTurnPushed) {
  store(script("go.sh", "echo ok\n"));
  relay_run_pushed_commit(data(), 2)->set("c0ffee1");  // the first turn's relay saw the push land
  auto later = relay_run_pushed_commit(data(), 2);
  EXPECT_EQ(later->get(), "c0ffee1");
  EXPECT_FALSE(relay_run_pushed_commit(data(), 3)->get());
  EXPECT_THAT(ask(context(2, later->get())), StartsWith("deploy: done, green\n"));
  deploy_job_state(data(), 2);
  deploy_job_state(data(), 3);
  EXPECT_FALSE(relay_run_pushed_commit(data(), 2)->get());
  deploy_job_state(data(), 2);
}

TEST(DeployOutcomes, VerdictsExitCodesAndTheTenNewest) {
  struct Case {
    std::string report, outcome;
    std::optional<int64_t> code;
  } cases[] = {
      {"deploy: done, green\nexit: 0\nlast lines", "green", 0},
      {"deploy: done, red\nexit: 2\n", "red", 2},
      {"deploy: done, red\nexit: -1\n", "red", -1},
      {"deploy: done, red\nexit: none (ended by a signal)\n", "red", std::nullopt},
      {"deploy: done, timed out\nexit: none (ended after 25 minutes)\n", "timed out", std::nullopt},
      {"deploy: failed\nexit: unknown", "failed", std::nullopt},
      {"", "failed", std::nullopt},
      {"deploy: running\ndone, green\nexit: +7\nexit: 1", "failed", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deploy_outcome_word(c.report), c.outcome) << c.report;
    EXPECT_EQ(deploy_exit_code(c.report), c.code) << c.report;
  }
  for (int i = 0; i < 11; ++i) report_deploy_end("/data/one", i, "site", "deploy: done, green\nexit: 0", std::to_string(i));
  report_deploy_end("/data/two", 1, "app", "deploy: failed", "x");
  auto one = recent_deploy_ends("/data/one");
  ASSERT_EQ(one.size(), 10u);
  EXPECT_EQ(one.front().commit, "1");
  EXPECT_EQ(one.back().commit, "10");
  EXPECT_EQ(recent_deploy_ends("/data/two").size(), 1u);
}

TEST(DeployOutcomes, AHandedOverTasksEndNamesItsRunOnceUntilTheServiceTakesIt) {
  const std::string dir = "/data/handover";
  set_handover_run_id(dir, 4, "r4");
  set_handover_run_id("/data/elsewhere", 5, "other");
  report_deploy_end(dir, 4, "site", "deploy: done, green\nexit: 0", "c1");
  report_deploy_end(dir, 4, "site", "deploy: done, red\nexit: 1", "c2");  // the entry went with the first end
  report_deploy_end(dir, 5, "site", "deploy: failed", "c3");
  auto ends = recent_deploy_ends(dir);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].run_id, "r4");
  EXPECT_EQ(ends[1].run_id, std::nullopt);
  EXPECT_EQ(ends[2].run_id, std::nullopt);
  mark_deploy_ends_taken(dir, {"r4", "unknown"});
  ends = recent_deploy_ends(dir);
  EXPECT_TRUE(ends[0].taken);
  EXPECT_FALSE(ends[1].taken);
}

TEST(DeployOutputTail, LastFortyLinesOfAtMostThreeHundredCharacters) {
  std::string many;
  for (int i = 0; i < 45; ++i) many += "line " + std::to_string(i) + "\n";
  std::string tail = deploy_output_tail(many);
  EXPECT_THAT(tail, StartsWith("line 6\n"));
  EXPECT_TRUE(tail.ends_with("line 44\n"));  // the output's last line break leaves an empty last line
  EXPECT_EQ(deploy_output_tail(std::string(400, 'x')), std::string(300, 'x'));
  EXPECT_EQ(deploy_output_tail("caf\xff\n"), "caf\uFFFD\n");
  EXPECT_EQ(deploy_output_tail(""), "");
}

}  // namespace
}  // namespace pellakin::workspace
