#include "engine/src/connector_sync/machine_work.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/core/clock.hpp"
#include "engine/src/connector/sync_data.hpp"
#include "engine/src/connector_sync/brain_jobs.hpp"
#include "engine/src/connector_sync/machine_report.hpp"
#include "engine/src/connector_sync/machine_sync.hpp"
#include "engine/src/connector_sync/sync_request.hpp"
#include "engine/src/connector_sync/warm_compaction.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 86'400'000;

class MachineWorkTest : public ::testing::Test {
 protected:
  MachineWorkTest() {
    auto sink = std::make_shared<const LogSink>([this](std::string_view line) { log.emplace_back(line); });
    state = std::make_unique<ConnectorState>(new_connector_state(engine.core(), nullptr, "tok-unit-77aa", sink));
    state->clocks.wall = [this] { return now; };
    state->clocks.monotonic = [this] { return mono; };
  }
  static bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 900 && !done(); ++i) std::this_thread::sleep_for(100ms);
    return done();
  }

  testing::TestEngine engine;
  std::vector<std::string> log;
  std::unique_ptr<ConnectorState> state;
  static constexpr int64_t kNow = 1'767'225'600'000 + 10 * kHourMs;
  int64_t now = kNow;
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
};

// A lead agent of the service, idle 56 minutes after a run with a one-hour cache, busy on three
// of the last seven days.
class WarmCompaction : public MachineWorkTest {
 protected:
  WarmCompaction() {
    engine.add_agent(testing::AgentSpec{"a1", "Lea"});
    seed();
  }
  void seed() {
    engine.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) "
                "VALUES ('r1', 'a1', 1, 0, 'lead')");
    engine.exec("UPDATE agents SET context_tokens = 80000 WHERE id = 'a1'");
    for (int64_t ago : {2 * kDayMs, kDayMs, int64_t{56 * 60'000}}) cost_row("run", now - ago);
  }
  // Back to the seeded agent with a fresh connector (its pass timer included).
  void reseed() {
    engine.exec("DELETE FROM tasks; DELETE FROM run_costs; DELETE FROM connector_agents; DELETE FROM settings "
                "WHERE key = 'connector.context'");
    now = kNow;
    state->machine.reset();
    state->switches = SyncSwitches{};
    engine.exec("UPDATE agents SET provider = 'claude' WHERE id = 'a1'");
    seed();
  }
  void cost_row(const std::string& kind, int64_t ts) {
    engine.exec_args("INSERT INTO run_costs (task_id, agent_id, ts, kind, status, cache_read_tokens, cache_ttl) "
                     "VALUES (?1, 'a1', ?2, ?3, 'done', 5000, '1h')",
                     ++next_task, ts, kind);
  }
  std::string queued() { return engine.scalar("SELECT COALESCE(GROUP_CONCAT(source || ': ' || prompt, ' | '), '') FROM tasks"); }
  int64_t next_task = 100;
};

TEST_F(WarmCompaction, AnIdleLeadAgentGetsOneKeepAlivePingAPassAMinute) {
  warm_compact(*state);
  EXPECT_EQ(queued(), std::string("warm_ping: ") + keep_alive_prompt);
  EXPECT_EQ(log, std::vector<std::string>{"warm compaction queued for 1 agent(s)"});

  // 30 s later, even with the first task gone: no pass; a minute later: the next one.
  engine.exec("DELETE FROM tasks");
  mono += 30s;
  warm_compact(*state);
  EXPECT_EQ(queued(), "");
  mono += 30s;
  warm_compact(*state);
  EXPECT_EQ(queued(), std::string("warm_ping: ") + keep_alive_prompt);
}

TEST_F(WarmCompaction, NothingIsQueuedWhenAnyConditionFails) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"daily cap", [this] { state->switches.daily_cap_reached = true; }},
      {"two active days", [this] { engine.exec_args("DELETE FROM run_costs WHERE ts < ?1", now - kDayMs - kDayMs / 2); }},
      {"queued task", [this] { engine.exec("INSERT INTO tasks (agent_id, prompt, status, created_at) VALUES ('a1', 'x', 'queued', 0)"); }},
      {"59 minutes idle", [this] { now += 3 * 60'000; }},
      {"54 minutes idle", [this] { now -= 2 * 60'000; }},
      {"small context", [this] { engine.exec("UPDATE agents SET context_tokens = 100 WHERE id = 'a1'"); }},
      {"not applied", [this] { engine.exec("UPDATE connector_agents SET revision = 0"); }},
      {"codex agent", [this] { engine.exec("UPDATE agents SET provider = 'codex' WHERE id = 'a1'"); }},
  };
  for (const auto& c : cases) {
    reseed();
    c.change();
    warm_compact(*state);
    EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM tasks WHERE source LIKE 'warm%'"), "0") << c.name;
  }
  // The seeded agent itself qualifies.
  reseed();
  warm_compact(*state);
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM tasks WHERE source = 'warm_ping'"), "1");
}

TEST_F(WarmCompaction, AfterItsPingsAnAgentIsCompactedOnlyWhenAllowed) {
  // Two pings since the last run; the last touch is still 56 minutes ago.
  cost_row("ping", now - 56 * 60'000 + 1);
  cost_row("ping", now - 56 * 60'000 + 2);
  engine.exec("INSERT INTO settings (key, value) VALUES ('connector.computerAccess', 'full')");
  warm_compact(*state);
  EXPECT_EQ(queued(), "");  // pings used up, computer access not protected, warm-all off

  engine.exec(R"(INSERT INTO settings (key, value) VALUES ('connector.context', '{"warmAll":true}'))");
  mono += 60s;
  warm_compact(*state);
  EXPECT_EQ(queued(), "warm_compact: /compact");
  EXPECT_EQ(engine.scalar("SELECT content FROM messages WHERE agent_id = 'a1' AND role = 'system'"), "Compacting context");
}

class ModelRefresh : public MachineWorkTest {
 protected:
  ModelRefresh() {
    engine.core()->claude_program = engine.dir().write("claude", "#!/bin/sh\necho started >> \"$0.log\"\n", 0755).string();
    state->switches.machine_sync = true;
    machine_work(*state)->login.with([&](CliLoginState& l) {
      l.claude_status = provider_admin::ClaudeLoginState{std::nullopt, "idle", true, true};
      l.github_status = provider_admin::GithubLoginStatus{};
      l.codex_status = provider_admin::CodexLoginStatus{};
      l.refreshing = true;  // no status read in this test
    });
  }
  std::size_t starts() {
    auto work = machine_work(*state);
    EXPECT_TRUE(wait_until([&] { return work->models_refreshing.with([](auto& s) { return s.empty(); }); }));
    auto text = testing::read_file(engine.dir() / "claude.log");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(ModelRefresh, AStaleListIsRefreshedOnceAnHour) {
  engine.exec_args("INSERT INTO provider_models (provider, models_json, fetched_at) VALUES ('claude', '[]', ?1)", now - kDayMs);
  machine_step(*state, SyncData{});
  EXPECT_EQ(starts(), 1u);
  now += kHourMs - 1;
  machine_step(*state, SyncData{});
  EXPECT_EQ(starts(), 1u);
  now += 1;
  machine_step(*state, SyncData{});
  EXPECT_EQ(starts(), 2u);
}

TEST_F(MachineWorkTest, ASignInAskWaitsWhileAnotherSignInRuns) {
  engine.core()->codex_program = (engine.dir() / "no-codex").string();
  state->switches.machine_sync = true;
  auto work = machine_work(*state);
  work->login.with([](CliLoginState& l) {
    l.login_busy = true;
    l.refreshing = true;  // no status read in this test
  });
  SyncData data;
  data.codex_login = LoginAsk{"c1", "start", std::nullopt};
  machine_step(*state, data);
  EXPECT_FALSE(work->login.snapshot().codex.last_ask);

  work->login.with([](CliLoginState& l) { l.login_busy = false; });
  machine_step(*state, data);
  ASSERT_TRUE(wait_until([&] { return !work->login.snapshot().login_busy; }));
  auto login = work->login.snapshot();
  EXPECT_EQ(login.codex.last_ask, "c1/start");
  ASSERT_TRUE(login.codex.outcome);
  EXPECT_EQ(login.codex.outcome->kind, LoginOutcome::Kind::failed);
  EXPECT_EQ(login.codex.outcome->id, "c1");
}

TEST_F(MachineWorkTest, TheSyncBodyReportsTheToolsOnceAllWereReadAndHoldsNoLongPollWhileWorkWaits) {
  state->switches.machine_sync = true;
  state->switches.long_poll = true;
  auto work = machine_work(*state);
  work->login.with([](CliLoginState& l) {
    l.claude_status = provider_admin::ClaudeLoginState{"claudeai", "idle", true, true};
    l.codex_status = provider_admin::CodexLoginStatus{std::nullopt, true, false};
  });
  auto body = build_sync_request(*state, false);
  EXPECT_FALSE(body.contains("claude"));  // gh not read yet
  EXPECT_EQ(body["wait_ms"], 20000);

  work->login.with([](CliLoginState& l) { l.github_status = provider_admin::GithubLoginStatus{"octo", true, true}; });
  engine.core()->usage_windows.codex.with([](auto& map) { map["five_hour"] = core::UsageWindow{0.25, false, 5, std::nullopt}; });
  work->jobs_running = 1;
  body = build_sync_request(*state, false);
  EXPECT_FALSE(body.contains("wait_ms"));
  EXPECT_EQ(json::write_sorted(body["claude"]), R"({"flow":"idle","installed":true,"method":"claudeai","signed_in":true})");
  EXPECT_EQ(json::write_sorted(body["codex"]), R"({"installed":true,"jobs":true,"method":null,"signed_in":false})");
  EXPECT_EQ(json::write_sorted(body["github"]), R"({"installed":true,"signed_in":true,"user":"octo"})");
  ASSERT_EQ(body["plan"].size(), 1u);
  EXPECT_EQ(body["plan"][0]["provider"], "codex");

  work->jobs_running = 0;
  EXPECT_EQ(build_sync_request(*state, false)["wait_ms"], 20000);
  EXPECT_FALSE(build_sync_request(*state, true).contains("claude"));  // never in the leaving body
}

// A pending approval of a connector agent is work for the service only while it mirrors them.
TEST_F(MachineWorkTest, AConnectorAgentsPendingApprovalAsksForAnEarlySyncWhileApprovalsAreMirrored) {
  engine.add_agent(testing::AgentSpec{"a1", "Lea"});
  engine.add_agent(testing::AgentSpec{"a2", "Local"});
  engine.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES ('r1', 'a1', 1, 0, 'lead')");
  struct Case {
    const char* agent;
    const char* kind;
    const char* status;
    bool mirrored;
    bool waiting;
  } cases[] = {
      {"a1", "command", "pending", true, true},   {"a1", "other", "pending", true, true},
      {"a1", "command", "pending", false, false}, {"a1", "question", "pending", true, false},
      {"a1", "file", "approved", true, false},    {"a2", "tool", "pending", true, false},
  };
  state->switches.long_poll = true;
  for (const auto& c : cases) {
    engine.exec("DELETE FROM approvals");
    engine.exec(fmt::format("INSERT INTO approvals (agent_id, kind, title, detail, status, created_at) "
                            "VALUES ('{}', '{}', 't', 'd', '{}', 1)",
                            c.agent, c.kind, c.status));
    state->switches.approvals_sync = c.mirrored;
    std::string name = fmt::format("{} {} {} mirrored={}", c.agent, c.kind, c.status, c.mirrored);
    EXPECT_EQ(more_work_waiting(*state, false), c.waiting) << name;
    EXPECT_EQ(build_sync_request(*state, false).contains("wait_ms"), !c.waiting) << name;
  }
}

TEST(MachineReport, ToolStatesAndUsageWindows) {
  EXPECT_EQ(json::write_sorted(cli_state_json(ToolState{}, std::nullopt)), R"({"installed":false,"signed_in":false,"user":null})");
  auto flow = LoginOutcome{"g1", LoginOutcome::Kind::link, "https://github.com/login/device", "ABCD-1234", {}};
  EXPECT_EQ(json::write_sorted(cli_state_json(ToolState{"octo", true, false}, flow)),
            R"({"installed":true,"login":{"code":"ABCD-1234","id":"g1","state":"code","url":"https://github.com/login/device"},)"
            R"("signed_in":false,"user":"octo"})");
  EXPECT_EQ(login_failure_text(std::string(1000, 'e')), std::string(299, 'e') + "\u2026");
  EXPECT_EQ(login_failure_text("  " + std::string(299, 'e') + "\n"), std::string(299, 'e'));

  core::WindowMap windows;
  for (int i = 0; i < 10; ++i) windows["w" + std::to_string(i)] = core::UsageWindow{0.5, false, 1000 * i, std::nullopt};
  windows["w3"].utilization = 1.7;
  windows["w8"].utilization = -0.2;
  windows["w9"].utilization = std::nan("");
  windows["w9"].resets_at_ms = 1'772'355'900'000;
  auto list = usage_windows_json("claude", windows);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(json::write_sorted(list[0]), R"({"provider":"claude","rejected":false,"resets_at":"2026-03-01T09:05:00Z",)"
                                         R"("seen_at":"1970-01-01T00:00:09Z","used":null,"window":"w9"})");
  EXPECT_EQ(list[1]["used"], 0.0);
  EXPECT_EQ(list[6]["used"], 1.0);
  EXPECT_EQ(list[7]["window"], "w2");
}

TEST(BrainJobWire, ResultsArgumentsAndCodexOutput) {
  auto failed = job_result_json(JobResult{"j9", false, "  " + std::string(2000, 'x') + " ", 0, 0});
  EXPECT_EQ(failed["error"], std::string(500, 'x') + "\u2026");
  EXPECT_EQ(job_time_limit_ms(0), 290'000);
  EXPECT_EQ(job_time_limit_ms(1), 10'000);
  EXPECT_EQ(job_time_limit_ms(999'999), 290'000);

  Job fast{"j1", "fast", "Be brief.", "hi", false, 0};
  auto claude = claude_job_args(fast);
  ASSERT_EQ(claude.size(), 15u);
  EXPECT_EQ(claude[10], "claude-haiku-5-5");
  EXPECT_EQ(claude[12], "high");
  EXPECT_EQ(claude[14], "Be brief.");
  auto codex = codex_job_args("/d/codex-jobs", fast, true);
  ASSERT_EQ(codex.size(), 10u + 8u + 28u + 4u + 1u);
  EXPECT_EQ(codex[11], R"(approval_policy="never")");
  EXPECT_EQ(codex[13], R"(model_reasoning_effort="low")");
  EXPECT_EQ(codex[19], "features.shell_tool=false");
  EXPECT_EQ(codex[45], "features.tool_suggest=false");
  EXPECT_EQ(codex[47], "analytics.enabled=false");
  EXPECT_EQ(codex.back(), "-");
  EXPECT_EQ(codex_job_args("/d", fast, false).size(), 47u);
  EXPECT_EQ(codex_job_input(fast),
            "Be brief.\n\nAnswer in your reply only. Do not run commands, read files or write files.\n\n---\n\nhi");

  struct Case {
    const char* output;
    const char* want;  // "ok:<text>:<in>:<out>" or the error
  };
  const Case cases[] = {
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"one"}})"
       "\n"
       R"({"type":"item.completed","item":{"type":"agent_message","text":"two"}})"
       "\r\n"
       R"({"type":"turn.completed","usage":{"input_tokens":7,"output_tokens":2}})",
       "ok:two:7:2"},
      {"not json\n[1]\n{\"type\":3}\n{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"a\"}}",
       "ok:a:0:0"},
      {R"({"type":"error","message":"slow down"})", "slow down"},
      {"{\"type\":\"error\",\"message\":\"x\"}\n{\"type\":\"error\"}", "the codex job gave no answer"},
      {"{\"type\":\"error\",\"message\":\"lost\"}\n{\"type\":\"turn.failed\",\"error\":{}}", "lost"},
      {R"({"type":"turn.failed","error":{"message":"quota"}})", "quota"},
      {R"({"type":"turn.failed"})", "the codex job failed"},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"  "}})", "the codex job gave no answer"},
  };
  for (const auto& c : cases) {
    auto read = read_codex_job_output(c.output);
    std::string got = read ? fmt::format("ok:{}:{}:{}", read->text, read->input_tokens, read->output_tokens) : read.error();
    EXPECT_EQ(got, c.want) << c.output;
  }
}

}  // namespace
}  // namespace pellakin::connector
