#include "engine/src/connector_sync/run_status.hpp"

#include "engine/src/pipeline/hold_kind.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/connector_sync/remote_run_start.hpp"
#include "engine/src/connector_sync/run_report_exchange.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

struct StatusCase {
  const char* name;
  std::optional<std::string> task_status;  // none: the task is gone
  std::optional<std::string> answer;
  std::optional<std::string> last_status;
  int64_t since_report_ms = 0;
  int64_t done_for_ms = 0;
  bool restarted = false;
  std::optional<std::string> fail_reason;
  bool held = false;
  std::optional<std::string> want_status;  // none: nothing is due
  std::optional<std::string> want_text;    // the answer or the error
};

TEST(RunStatus, WhatIsDueForOneRun) {
  const StatusCase cases[] = {
      {"fail reason wins", "done", "hi", {}, 0, 0, false, "computer_stopped", false, "failed", "computer_stopped"},
      {"task gone", {}, {}, {}, 0, 0, false, {}, false, "failed", "task_missing"},
      {"task gone by a restart", {}, {}, {}, 0, 0, true, {}, false, "failed", "instance_restarted"},
      {"done with answer", "done", "  hi  \n", {}, 0, 0, false, {}, false, "done", "hi"},
      {"done, answer not yet written", "done", {}, {}, 0, 2'999, false, {}, false, {}, {}},
      {"done, answer never written", "done", {}, {}, 0, 3'000, false, {}, false, "done", "(no answer)"},
      {"failed after a restart", "failed", {}, {}, 0, 0, true, {}, false, "failed", "instance_restarted"},
      {"failed without error", "failed", {}, {}, 0, 0, false, {}, false, "failed", "Task failed"},
      {"queued", "queued", {}, {}, 0, 0, false, {}, false, {}, {}},
      {"queued and held", "queued", {}, {}, 0, 0, false, {}, true, "waiting_limit", {}},
      {"held, reported lately", "queued", {}, "waiting_limit", 39'000, 0, false, {}, true, {}, {}},
      {"running, heartbeat not due", "running", {}, "running", 39'999, 0, false, {}, false, {}, {}},
      {"running, heartbeat due", "running", {}, "running", 40'000, 0, false, {}, false, "running", {}},
      {"running after waiting", "running", {}, "waiting_limit", 1, 0, false, {}, false, "running", {}},
      {"cancelled", "cancelled", {}, {}, 0, 0, false, {}, false, "cancelled", {}},
      {"other word", "paused", {}, {}, 0, 0, false, {}, false, {}, {}},
  };
  const int64_t now = 10'000'000;
  for (const auto& c : cases) {
    ConnectorRunRow row{"r1", 7, 1, c.last_status, now - c.since_report_ms, c.fail_reason};
    std::optional<pipeline::TaskOutcome> outcome;
    if (c.task_status) outcome = pipeline::TaskOutcome{*c.task_status, "a1", {}, {}, 0.5, 9, c.answer, {}};
    if (c.held) outcome->limit = pipeline::TaskLimit{1'700'000'000'000, "weekly", pipeline::hold_cause("", "weekly")};
    auto report = connector_run_status({row, outcome, c.done_for_ms, c.restarted, now, 120});
    ASSERT_EQ(report.has_value(), c.want_status.has_value()) << c.name;
    if (!report) continue;
    EXPECT_EQ(report->status, *c.want_status) << c.name;
    if (c.want_text) {
      EXPECT_EQ(report->status == "done" ? report->answer : report->error, c.want_text) << c.name;
    }
    if (c.held) {
      EXPECT_EQ(report->limit, (RunLimit{"weekly", 1'700'000'000'000})) << c.name;
    }
  }
  EXPECT_EQ(heartbeat_ms(120), 40'000);
  EXPECT_EQ(heartbeat_ms(2), 1'000);
}

TEST(RunStatus, ATaskOutcomesTailSummaryFlagAndResultGoWithItsReport) {
  ConnectorRunRow row{"r1", 7, 1, std::nullopt, 0, std::nullopt};
  std::optional<pipeline::TaskOutcome> outcome = pipeline::TaskOutcome{"running", "a1", {}, {}, {}, {}, {}, {}};
  outcome->log_tail = "tail";
  outcome->continued_from_summary = true;
  Json result = Json::object();
  result["kind"] = "files";
  auto running = connector_run_status({row, outcome, 0, false, 10, 120, result});
  EXPECT_EQ(running->log_tail, "tail");
  EXPECT_TRUE(running->continued_from_summary);
  EXPECT_FALSE(running->result);  // only a finished run carries its result
  outcome->status = "cancelled";
  EXPECT_EQ(connector_run_status({row, outcome, 0, false, 10, 120, result})->result, result);
}

TEST(RunReportDeployEnds, OnlyUntakenEndsOfHandedOverRuns) {
  std::vector<workspace::DeployOutcome> ends(4);
  ends[0].run_id = "r1";
  ends[0].commit = "c1";
  ends[0].outcome = "green";
  ends[0].exit_code = -1;
  ends[1].run_id = "r2";
  ends[1].outcome = "timed out";
  ends[2].run_id = "r3";
  ends[2].taken = true;
  auto entries = deploy_end_entries(ends);  // the fourth has no run id
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::write_sorted(entries[0]), R"({"commit":"c1","exit":-1,"outcome":"green","run_id":"r1"})");
  EXPECT_EQ(entries[1]["exit"], nullptr);
}

TEST(RemoteRunStart, BranchesEffortsAndScreenNotes) {
  for (auto ok : {"main", "feature/login", "v1.2_fix"}) EXPECT_TRUE(code_link_branch_ok(ok)) << ok;
  for (auto bad : {"a//b", "-x", "x/", "a..b", ".x", "x.", "a b", ""}) EXPECT_FALSE(code_link_branch_ok(bad)) << bad;
  EXPECT_FALSE(code_link_branch_ok(std::string(101, 'b')));

  auto run_with = [](std::string_view extra) {
    return read_remote_runs(*json::parse(fmt::format(R"([{{"id":"r","agent_id":"a","prompt":"Do it sur mon Mac"{}}}])", extra)))
        ->front();
  };
  struct EffortCase {
    std::string_view extra;
    bool runner;
    std::optional<core::EffortChoice> want;
    bool subagent_note;
  };
  const EffortCase efforts[] = {
      {R"(,"effort":"xhigh")", false, std::nullopt, false},
      {R"(,"effort":"high","effort_fixed":true)", false, core::EffortChoice{"high", true}, false},
      {R"(,"computer_use":{})", true, core::EffortChoice{"low", true}, false},
      {R"(,"computer_use":{"model":"Same"},"effort":"medium")", true, core::EffortChoice{"low", true}, false},
      {R"(,"computer_use":{},"effort":"medium","effort_fixed":true)", true, core::EffortChoice{"medium", true}, false},
      {R"(,"computer_use":{"model":"haiku"})", true, std::nullopt, true},
      {R"(,"computer_use":{})", false, std::nullopt, false},
  };
  for (const auto& c : efforts) {
    auto choice = run_prompt_choice(run_with(c.extra), c.runner);
    EXPECT_EQ(choice.effort, c.want) << c.extra;
    bool noted = choice.prompt.starts_with("Do it sur mon Mac\n\nNote from the runner");
    EXPECT_EQ(noted, c.runner && c.extra.find("computer_use") != std::string_view::npos) << c.extra;
    EXPECT_EQ(choice.prompt.find("hand every screen job") != std::string::npos, c.subagent_note) << c.extra;
  }
}

TEST(RunReportCosts, SwitchesWindowAndLimit) {
  testing::TestEngine engine;
  engine.add_agent("a1");
  engine.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES ('ra', 'a1', 1, 1)");
  const int64_t now = 1'000'000'000'000;
  int64_t id = 0;
  auto cost = [&](std::string_view kind, int64_t ts) {
    ++id;
    engine.exec(fmt::format("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES ({}, 'a1', 'p', 'done', 1)", id));
    engine.exec(fmt::format("INSERT INTO run_costs (task_id, agent_id, ts, kind, status) VALUES ({}, 'a1', {}, '{}', 'ok')",
                            id, ts, kind));
  };
  for (auto kind : {"run", "summary", "ping", "learn", "warm"}) cost(kind, now - 1'000);
  cost("warm", now - 604'800'001);
  for (int i = 0; i < 60; ++i) cost("restart", now - 500 + i);
  auto kinds = [&](bool s, bool p, bool l) {
    std::vector<std::string> out;
    engine.core()->with_db([&](sqlite::Database& db) {
      for (const auto& row : unreported_costs(db, now, s, p, l)) out.push_back(row.kind);
    });
    return out;
  };
  auto off = kinds(false, false, false);
  ASSERT_EQ(off.size(), 50u);
  EXPECT_EQ(off[0], "warm");
  EXPECT_EQ(off[1], "restart");
  auto on = kinds(true, true, true);
  EXPECT_EQ(std::vector<std::string>(on.begin(), on.begin() + 4), (std::vector<std::string>{"summary", "ping", "learn", "warm"}));

  engine.core()->with_db([&](sqlite::Database& db) { mark_costs_reported(db, unreported_costs(db, now, false, false, false), now); });
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM run_costs WHERE reported_at IS NOT NULL"), "50");
  EXPECT_EQ(kinds(false, false, false).size(), 11u);
}

}  // namespace
}  // namespace pellakin::connector
