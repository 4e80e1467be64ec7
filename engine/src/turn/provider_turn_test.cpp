// Provider turns run for real: the scripted claude and codex programs print their event streams,
// the turn reads them into a real database, and every child it started must be gone afterwards.
#include "engine/src/turn/provider_turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/testing/chat_engine.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/pipeline/steer.hpp"
#include "engine/src/pipeline/task_timings.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/cli_turn.hpp"
#include "engine/src/turn/claude/turn_git_relay.hpp"
#include "engine/src/turn/launch/github_access.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"
#include "engine/src/turn/claude/warm_pool.hpp"
#include "engine/testing/warm_claude.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/memory_secret_store.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/src/vault/github_device.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/src/connector/run_folder_grants.hpp"
#include "engine/src/computer/scripted_backend_test.hpp"
#include "engine/src/turn/turn_prep.hpp"

namespace pellakin::turn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Pair = std::pair<std::string, std::string>;

std::string fake(const char* name) { return std::string(PELLAKIN_FAKES_DIR) + "/" + name; }

bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class ProviderTurnTest : public ::testing::Test {
 protected:
  ProviderTurnTest() {
    auto& core = engine.core();
    log_path = (engine.dir() / "fake.log").string();
    core.claude_program = fake_with_variables("fake_claude");
    core.codex_program = fake_with_variables("fake_codex");
    core.child_path.with([](auto& p) { p = "/usr/bin:/bin"; });
    engine.add_agent("a1");
    engine.exec("UPDATE agents SET workspace = '" + engine.dir().path().string() + "' WHERE id = 'a1'");
    engine.add_thread(7, "a1");
  }

  // The fake started through a script that sets its variables (the scenario once one is
  // written): a setenv in the test process would race with the child starts that an earlier
  // test's turn may still be making.
  std::string fake_with_variables(const char* name) {
    const auto script = engine.dir() / (std::string("run-") + name);
    const std::string scenario_path = (engine.dir() / "scenario.json").string();
    EXPECT_TRUE(fs::write_file_atomic(script,
                                      "#!/bin/sh\nLC_CTYPE=C.UTF-8 PK_FAKE_LOG='" + log_path + "'\nexport LC_CTYPE PK_FAKE_LOG\n"
                                      "if [ -f '" + scenario_path + "' ]; then PK_FAKE_SCENARIO='" + scenario_path +
                                      "'; export PK_FAKE_SCENARIO; fi\nexec '" + fake(name) + "' \"$@\"\n",
                                      0700));
    return script.string();
  }

  void scenario(const std::string& json) { engine.dir().write("scenario.json", json); }

  agent::Agent agent() {
    auto a = agent::load_agent(engine.db(), "a1");
    EXPECT_TRUE(a && *a);
    return **a;
  }

  run::Task task(const std::string& prompt, std::optional<int64_t> thread = 7) {
    auto id = engine.add_task("a1", thread, "running");
    (void)engine.db().execute("UPDATE tasks SET prompt = ?2 WHERE id = ?1", id, prompt);
    run::Task t;
    t.id = id;
    t.agent_id = "a1";
    t.prompt = prompt;
    t.status = "running";
    t.thread_id = thread;
    return t;
  }

  // A stop with a value, or (`close_only`) the sender dropped without one, as the engine's stops do.
  static void stop_turn(core::OneShotSender<Json> sender, bool close_only) {
    if (!close_only) sender.send(Json("stop"));
  }

  // Runs the turn; `while_running` runs on this thread meanwhile, then the stop value is sent
  // (or, with `close_only`, the signal closed without one, as the engine's stops do).
  std::string run(const agent::Agent& a, const run::Task& t, std::function<void()> while_running = {},
                  bool close_only = false) {
    auto [sender, receiver] = core::one_shot<Json>();
    TurnInput input;
    input.prompt = t.prompt;
    auto job = [&]() -> rt::Task<std::string> {
      co_return co_await run_provider_turn(engine.core_ptr(), a, t, input, receiver);
    };
    auto fut = rt::spawn_future(job());
    if (while_running) {
      while_running();
      stop_turn(std::move(sender), close_only);
    }
    return fut.get();
  }

  std::vector<Pair> messages(std::optional<int64_t> thread = 7) {
    std::vector<Pair> out;
    engine.core().with_db([&](sqlite::Database& db) {
      auto st = db.query("SELECT role, content FROM messages WHERE thread_id IS ?1 ORDER BY id", thread);
      while (*st->step()) out.emplace_back(st->text(0), st->text(1));
    });
    return out;
  }

  std::vector<Json> log_lines() {
    std::vector<Json> out;
    auto text = fs::read_file_if_exists(log_path);
    if (!text || !*text) return out;
    std::string_view rest = **text;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      auto line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (auto v = json::parse(line)) out.push_back(*v);
    }
    return out;
  }

  // The fake's start records: its argument vector and pid.
  std::vector<Json> starts() {
    std::vector<Json> out;
    for (auto& line : log_lines()) {
      if (line.contains("args")) out.push_back(std::move(line));
    }
    return out;
  }

  // A coding agent that keeps its program warm between turns.
  agent::Agent warm_agent() {
    auto a = agent();
    a.coding.enabled = true;
    a.coding.warm_process = true;
    a.coding.sandbox = false;
    return a;
  }

  std::size_t parked() {
    auto& pool = *engine.core().warm_processes;
    std::lock_guard lock(pool.mutex);
    return pool.entries.size();
  }

  std::vector<std::string> last_args() {
    auto s = starts();
    if (s.empty()) return {};
    return s.back()["args"].get<std::vector<std::string>>();
  }

  std::string deltas() {
    std::string out;
    for (const auto& e : engine.events()) {
      if (e.name == "agent://delta") out += e.payload["text"].get<std::string>();
    }
    return out;
  }

  pellakin::testing::ChatEngine engine;
  std::string log_path;
};

TEST_F(ProviderTurnTest, ClaudeTurnStreamsTextToolStepsUsageAndSession) {
  rt::register_secrets(std::string("sk-live-turn-secret-0042"));
  scenario(R"({"session_id": "sess-new", "steps": [
    {"thinking": "let me look"},
    {"text": "Looking now.", "chunks": 3},
    {"tool": "Bash", "id": "toolu_1", "input": {"command": "ls"}, "result": "a b"},
    {"tool": "Bash", "id": "toolu_2", "input": {"command": "false"}, "result": "no", "is_error": true},
    {"text": "Done: the key is sk-live-turn-secret-0042.", "chunks": 4},
    {"done": {"input_tokens": 10, "output_tokens": 20, "cache_read_tokens": 30, "cost_usd": 0.25,
              "model": "claude-opus-5", "result": "Done"}}]})");
  auto t = task("list the files");
  EXPECT_EQ(run(agent(), t), "done");

  // The thinking ends when the text starts: its step message comes first.
  auto m = messages();
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0], (Pair{"tool", "let me look"}));
  EXPECT_EQ(m[1], (Pair{"assistant", "Looking now."}));
  EXPECT_EQ(m[2], (Pair{"tool", "Bash: ls"}));
  EXPECT_EQ(m[4], (Pair{"tool", "Bash: false"}));
  EXPECT_EQ(m[6].first, "assistant");
  EXPECT_THAT(m[6].second, Not(HasSubstr("sk-live-turn-secret-0042")));
  auto thinking_step = engine.value<std::string>("SELECT step FROM messages WHERE content = 'let me look'");
  EXPECT_EQ(json::parse(thinking_step).value()["kind"], "thinking");
  EXPECT_THAT(deltas(), HasSubstr("Looking now."));
  EXPECT_THAT(deltas(), Not(HasSubstr("sk-live-turn-secret-0042")));

  // Each tool step closed with its result's state and a duration.
  auto st = engine.db().query("SELECT step FROM messages WHERE role = 'tool' AND content LIKE 'Bash:%' ORDER BY id");
  std::vector<std::string> states;
  while (*st->step()) {
    auto step = json::parse(st->text(0));
    ASSERT_TRUE(step);
    states.push_back((*step)["status"].get<std::string>());
    EXPECT_TRUE((*step)["durationMs"].is_number_integer());
  }
  EXPECT_THAT(states, ElementsAre("done", "failed"));

  EXPECT_EQ(engine.value("SELECT input_tokens FROM tasks WHERE id = ?1", t.id), 10);
  EXPECT_EQ(engine.value("SELECT output_tokens FROM tasks WHERE id = ?1", t.id), 20);
  EXPECT_DOUBLE_EQ(engine.value<double>("SELECT cost_usd FROM tasks WHERE id = ?1", t.id), 0.25);
  EXPECT_EQ(engine.value<std::string>("SELECT session_id FROM threads WHERE id = 7"), "sess-new");

  bool thinking = false;
  for (const auto& e : engine.events()) thinking |= e.name == "assistant://thinking" && e.payload["text"] == "let me look";
  EXPECT_TRUE(thinking);

  // The first user line reached the program, and it is gone.
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(process_alive(s[0]["pid"].get<pid_t>()));
}

TEST_F(ProviderTurnTest, SessionOutsideAChatGoesOnTheAgent) {
  scenario(R"({"session_id": "sess-main", "steps": [{"text": "hi"}, {"done": {"result": "hi"}}]})");
  EXPECT_EQ(run(agent(), task("hello", std::nullopt)), "done");
  EXPECT_EQ(engine.value<std::string>("SELECT session_id FROM agents WHERE id = 'a1'"), "sess-main");
}

TEST_F(ProviderTurnTest, UnknownSessionIsStaleWithNothingPosted) {
  scenario(R"({"steps": [{"stderr": "No conversation found with session ID: old-1"}, {"exit": 1}]})");
  auto a = agent();
  a.session_id = "old-1";
  EXPECT_EQ(run(a, task("go on")), "stale");
  EXPECT_TRUE(messages().empty());
  EXPECT_THAT(last_args(), ::testing::Contains("old-1"));

  // Without a resumed session the same output is an ordinary failure with its text.
  a.session_id.reset();
  EXPECT_EQ(run(a, task("go on")), "failed");
  EXPECT_THAT(messages().back().second, HasSubstr("No conversation found"));
}

TEST_F(ProviderTurnTest, FailedEndsPostTheirReason) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* posted;  // a part of the last system note
  };
  const Case cases[] = {
      {"usage limit", R"({"steps": [{"text": "working"}, {"usage_limit": {"message": "Claude AI usage limit reached|1767225600"}}]})",
       "usage limit"},
      {"crash mid-stream", R"({"steps": [{"text": "half"}, {"crash": {"partial": true, "signal": "KILL"}}]})",
       "The provider CLI was killed"},
      {"exit without result", R"({"steps": [{"exit": 3}]})", "claude exited with status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.scenario);
    EXPECT_EQ(run(agent(), task("work")), "failed");
    auto m = messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().first, "system");
    EXPECT_THAT(m.back().second, HasSubstr(c.posted));
    auto s = starts();
    ASSERT_FALSE(s.empty());
    EXPECT_FALSE(process_alive(s.back()["pid"].get<pid_t>()));
  }
}

// The stop comes while the program sleeps: the turn must end at once, not at the program's end,
// and posts nothing of its own, whether the stop carries a value or only closes the signal.
TEST_F(ProviderTurnTest, StopEndsTheChildGroupAndFlushesTheText) {
  for (bool close_only : {false, true}) {
    SCOPED_TRACE(close_only ? "the signal closed" : "a stop value");
    scenario(R"({"steps": [{"text": "partial answer"}, {"sleep_ms": 60000}, {"done": {}}]})");
    std::filesystem::remove(log_path);
    (void)engine.db().execute("DELETE FROM messages");
    engine.clear_events();
    auto t = task("long work");
    auto result = run(
        agent(), t,
        [&] {
          // The turn is streaming once the text reached the chat.
          for (int i = 0; i < 6000 && messages().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        close_only);
    EXPECT_EQ(result, "cancelled");
    EXPECT_THAT(deltas(), HasSubstr("partial answer"));
    for (const auto& [role, content] : messages()) EXPECT_NE(role, "system") << content;
    auto s = starts();
    ASSERT_EQ(s.size(), 1u);
    const pid_t pid = s[0]["pid"].get<pid_t>();
    EXPECT_FALSE(process_alive(pid));
    EXPECT_NE(::kill(-pid, 0), 0) << "the child's process group is still there";
    EXPECT_TRUE(engine.core().one_shot_children.snapshot().empty());
  }
}

// A run stopped before its program started starts none, whichever way the stop came.
TEST_F(ProviderTurnTest, AStopBeforeTheLaunchStartsNothing) {
  scenario(R"({"steps": [{"text": "should not run"}, {"done": {}}]})");
  for (bool close_only : {false, true}) {
    SCOPED_TRACE(close_only ? "the signal closed" : "a stop value");
    auto t = task("never started");
    ASSERT_TRUE(pipeline::ensure_task_timings_table(engine.db()));
    ASSERT_TRUE(pipeline::timing_claimed(engine.db(), t.id, "a1", 1, 2));
    auto [sender, receiver] = core::one_shot<Json>();
    stop_turn(std::move(sender), close_only);
    TurnInput input;
    input.prompt = t.prompt;
    EXPECT_EQ(rt::block_on(run_provider_turn(engine.core_ptr(), agent(), t, input, receiver)), "cancelled");
    // The spawn is marked as the program starts, before it could say anything.
    auto spawned = engine.db().query_value<int64_t>("SELECT spawn_at IS NOT NULL FROM task_timings WHERE task_id = ?1", t.id);
    ASSERT_TRUE(spawned && *spawned);
    EXPECT_EQ(**spawned, 0);
  }
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(messages().empty());
}

// A turn's marks reach task_timings as it ends, in order; a second turn of the same task keeps
// the first start and first output and moves only the end of output.
TEST_F(ProviderTurnTest, TurnsLeaveTheirTimingMarks) {
  scenario(R"({"steps": [{"text": "ok"}, {"done": {}}]})");
  auto t = task("time me");
  ASSERT_TRUE(pipeline::ensure_task_timings_table(engine.db()));
  ASSERT_TRUE(pipeline::timing_claimed(engine.db(), t.id, "a1", 1, 2));
  auto marks = [&] {
    return std::tuple{engine.value<int64_t>("SELECT spawn_at FROM task_timings WHERE task_id = ?1", t.id),
                      engine.value<int64_t>("SELECT first_at FROM task_timings WHERE task_id = ?1", t.id),
                      engine.value<int64_t>("SELECT out_at FROM task_timings WHERE task_id = ?1", t.id)};
  };
  ASSERT_EQ(run(agent(), t), "done");
  auto [spawn, first, out] = marks();
  EXPECT_GT(spawn, 2);
  EXPECT_LE(spawn, first);
  EXPECT_LE(first, out);
  engine.exec("UPDATE task_timings SET out_at = 3 WHERE task_id = " + std::to_string(t.id));  // moved back
  ASSERT_EQ(run(agent(), t), "done");
  auto [spawn2, first2, out2] = marks();
  EXPECT_EQ(spawn2, spawn);
  EXPECT_EQ(first2, first);
  EXPECT_GE(out2, out);
}

// A message sent while the turn runs reaches the program's input as one stream-json user line;
// the program's echo clears it, so the turn ends normally after its result.
TEST_F(ProviderTurnTest, SteeringMessageReachesTheRunningProgram) {
  scenario(R"({"steps": [{"text": "working"}, {"wait_input": 2}, {"text": "noted"}, {"done": {}}]})");
  auto t = task("start the work");
  auto [sender, receiver] = core::one_shot<Json>();
  TurnInput input;
  input.prompt = t.prompt;
  const auto a = agent();
  auto job = [&]() -> rt::Task<std::string> {
    co_return co_await run_provider_turn(engine.core_ptr(), a, t, input, receiver);
  };
  auto fut = rt::spawn_future(job());
  const std::string key = steer_key("a1", t.id);
  // The channel is open once the program has announced itself (it reads its prompt first).
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return !messages().empty() &&
           engine.core().steer_channels.with([&](auto& table) { return table.contains(key); });
  }));
  EXPECT_TRUE(rt::block_on(write_steer(engine.core_ptr(), key, "also check the tests", {})));
  EXPECT_EQ(fut.get(), "done");
  EXPECT_THAT(messages(), ::testing::Contains(Pair{"assistant", "noted"}));

  std::vector<std::string> written;
  for (const auto& line : log_lines()) {
    if (line.contains("stdin")) written.push_back(line["stdin"].get<std::string>());
  }
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1] + "\n", pipeline::steer_message_json("also check the tests", {}));
  EXPECT_EQ(written[1],
            R"({"message":{"content":[{"text":"also check the tests","type":"text"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"type":"user"})");
  EXPECT_FALSE(engine.core().steer_channels.with([&](auto& table) { return table.contains(key); }));
}

// Kept-alive programs through the real turn: the chat's next turn goes on with the program the
// last one left running; another model starts a new one; a parked program ends at its idle limit.
TEST_F(ProviderTurnTest, ChatsNextTurnReusesTheKeptProgram) {
  scenario(R"({"session_id": "sess-warm", "keep_alive": true,
    "steps": [{"text": "first answer"}, {"done": {"output_tokens": 3}}],
    "turns": [[{"text": "second answer"}, {"done": {"output_tokens": 7}}]]})");
  auto a = warm_agent();
  auto first = task("first question", 7);
  EXPECT_EQ(run(a, first), "done");
  ASSERT_EQ(starts().size(), 1u);
  const pid_t pid = starts()[0]["pid"].get<pid_t>();
  EXPECT_TRUE(process_alive(pid)) << "the program was not kept";
  EXPECT_EQ(parked(), 1u);
  EXPECT_EQ(engine.value("SELECT output_tokens FROM tasks WHERE id = ?1", first.id), 3);

  // The run hands the chat's session to the turn, which resumes it.
  a.session_id = engine.value<std::string>("SELECT session_id FROM threads WHERE id = 7");
  EXPECT_EQ(*a.session_id, "sess-warm");
  auto second = task("second question", 7);
  EXPECT_EQ(run(a, second), "done");
  EXPECT_EQ(starts().size(), 1u) << "a second program was started";
  EXPECT_TRUE(process_alive(pid));
  EXPECT_THAT(messages(7), ::testing::Contains(Pair{"assistant", "second answer"}));
  // A kept program reports its session's running totals: the turn counts their growth.
  EXPECT_EQ(engine.value("SELECT output_tokens FROM tasks WHERE id = ?1", second.id), 4);
  std::vector<std::string> prompts;
  for (const auto& line : log_lines()) {
    if (line.contains("stdin")) prompts.push_back(line["stdin"].get<std::string>());
  }
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_THAT(prompts[1], HasSubstr("second question"));

  // Another model: the kept program is not the one this turn would start.
  a.model = "claude-other-model";
  EXPECT_EQ(run(a, task("third question", 7)), "done");
  ASSERT_EQ(starts().size(), 2u);
  const pid_t renewed = starts()[1]["pid"].get<pid_t>();
  EXPECT_NE(renewed, pid);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return pellakin::testing::process_gone(pid); }));
  EXPECT_TRUE(process_alive(renewed));

  // Idle past the limit: ended and out of the table.
  engine.core().warm_processes->limits.with([](auto& l) { l.idle_limit = std::chrono::milliseconds(200); });
  EXPECT_EQ(run(a, task("fourth question", 7)), "done");  // parks the program anew, with the short limit
  EXPECT_TRUE(pellakin::testing::eventually([&] { return pellakin::testing::process_gone(renewed) && parked() == 0; }));
}

// A turn that may not keep its program (not a coding agent with warmProcess) ends it as usual,
// and a kept program whose turn failed is not parked.
TEST_F(ProviderTurnTest, ProgramsAreKeptOnlyAfterAGoodTurnOfAWarmAgent) {
  scenario(R"({"keep_alive": true, "steps": [{"text": "plain"}, {"done": {}}]})");
  EXPECT_EQ(run(agent(), task("not warm", 7)), "done");
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return pellakin::testing::process_gone(starts()[0]["pid"].get<pid_t>()); }));
  EXPECT_EQ(parked(), 0u);

  scenario(R"({"keep_alive": true, "steps": [{"done": {"is_error": true, "result": "broke"}}]})");
  EXPECT_EQ(run(warm_agent(), task("warm but failing", 7)), "failed");
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return pellakin::testing::process_gone(starts()[1]["pid"].get<pid_t>()); }));
  EXPECT_EQ(parked(), 0u);
}

TEST_F(ProviderTurnTest, CodexTurnReadsItsStream) {
  engine.exec("UPDATE agents SET provider = 'codex' WHERE id = 'a1'");
  scenario(R"({"session_id": "thread-9", "steps": [{"text": "codex answer"},
    {"done": {"input_tokens": 5, "output_tokens": 6}}]})");
  auto t = task("hello codex");
  EXPECT_EQ(run(agent(), t), "done");
  EXPECT_THAT(messages(), ::testing::Contains(Pair{"assistant", "codex answer"}));
  EXPECT_EQ(engine.value("SELECT output_tokens FROM tasks WHERE id = ?1", t.id), 6);
}

TEST_F(ProviderTurnTest, UnknownProviderFailsBeforeAnythingStarts) {
  for (const char* provider : {"no-such-tool", "Claude"}) {
    SCOPED_TRACE(provider);
    auto a = agent();
    a.provider = provider;
    EXPECT_EQ(run(a, task("x")), "failed");
    EXPECT_EQ(messages().back(), (Pair{"system", "Unknown provider"}));
  }
  EXPECT_TRUE(starts().empty());
}

// A granted vault name makes the turn read the secret store, which holds nothing here: the turn
// fails unless the run is a no-secrets run, which reads nothing.
TEST_F(ProviderTurnTest, SupportTicketsRunWithoutVaultSecrets) {
  scenario(R"({"steps": [{"text": "ok"}, {"done": {}}]})");
  auto a = agent();
  a.vault_names = {"API_KEY"};
  const std::pair<const char*, bool> cases[] = {
      {"Support ticket opened: printer on fire", true},
      {"Support ticket opened", true},
      {"Support ticket", false},
  };
  for (const auto& [prompt, runs] : cases) {
    SCOPED_TRACE(prompt);
    EXPECT_EQ(run(a, task(prompt)), runs ? "done" : "failed");
  }
  EXPECT_EQ(starts().size(), 2u);

  // The stored flag does the same for any prompt.
  auto flagged = task("plain work");
  (void)engine.db().execute("UPDATE tasks SET no_secrets = 1 WHERE id = ?1", flagged.id);
  EXPECT_EQ(run(a, flagged), "done");
}

std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

TEST_F(ProviderTurnTest, EffortFollowsPlanModeAndCompaction) {
  scenario(R"({"steps": [{"done": {}}]})");
  engine.exec("UPDATE threads SET interaction = 'plan' WHERE id = 7");
  engine.add_thread(8, "a1");
  struct Case {
    const char* effort;
    std::optional<int64_t> thread;
    const char* prompt;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"low", 7, "plan it", "high"},
      {"xhigh", 7, "plan it", "xhigh"},
      {"medium", 8, "do it", "medium"},
      {"high", 8, "/compact", "low"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.effort) + " " + c.prompt);
    auto a = agent();
    a.effort = c.effort;
    EXPECT_EQ(run(a, task(c.prompt, c.thread)), "done");
    EXPECT_EQ(flag_value(last_args(), "--effort"), c.expected);
  }

  // A coding agent that keeps its program warm compacts at its own effort.
  auto warm = agent();
  warm.effort = "high";
  warm.coding.enabled = true;
  warm.coding.warm_process = true;
  warm.coding.sandbox = false;
  EXPECT_EQ(run(warm, task("/compact", 8)), "done");
  EXPECT_EQ(flag_value(last_args(), "--effort"), "high");
}

TEST_F(ProviderTurnTest, MissingExtraFolderIsNotedAndSkipped) {
  scenario(R"({"steps": [{"done": {}}]})");
  auto a = agent();
  const std::string present = engine.dir().path().string();
  a.extra_dirs = {present, present + "/gone"};
  EXPECT_EQ(run(a, task("x")), "done");
  EXPECT_THAT(messages(), ::testing::Contains(Pair{"system", "Added folder not found, skipped: " + present + "/gone"}));
}

TEST_F(ProviderTurnTest, ExpiredSessionClearsOnlyItsOwnPlace) {
  engine.exec("UPDATE agents SET session_id = 'agent-sess', context_tokens = 500 WHERE id = 'a1'");
  engine.exec("UPDATE threads SET session_id = 'thread-sess' WHERE id = 7");

  note_session_expired(engine.core(), "a1", 7);
  EXPECT_EQ(engine.value<std::optional<std::string>>("SELECT session_id FROM threads WHERE id = 7"), std::nullopt);
  EXPECT_EQ(engine.value<std::string>("SELECT session_id FROM agents WHERE id = 'a1'"), "agent-sess");
  EXPECT_EQ(engine.value("SELECT context_tokens FROM agents WHERE id = 'a1'"), 500);
  EXPECT_EQ(messages(7).back(), (Pair{"system", "Session expired, started a new one"}));

  engine.clear_events();
  note_session_expired(engine.core(), "a1", std::nullopt);
  EXPECT_EQ(engine.value<std::optional<std::string>>("SELECT session_id FROM agents WHERE id = 'a1'"), std::nullopt);
  EXPECT_EQ(engine.value("SELECT context_tokens FROM agents WHERE id = 'a1'"), 0);
  int agent_events = 0;
  for (const auto& e : engine.events()) agent_events += e.name == "agent://agent";
  EXPECT_EQ(agent_events, 1);
  EXPECT_EQ(messages(std::nullopt).back(), (Pair{"system", "Session expired, started a new one"}));
}

TEST_F(ProviderTurnTest, AnAskFirstTurnLeavesNoBridgeTokenBehind) {
  scenario(R"({"steps": [{"text": "asked"}, {"done": {}}]})");
  auto a = agent();
  a.access = "ask";
  a.collab = true;  // the engine's entry is offered without a running socket
  EXPECT_EQ(run(a, task("ask first", 7)), "done");
  const auto left = engine.core().ipc.bridge_tokens.with([](auto& tokens) { return tokens.size(); });
  EXPECT_EQ(left, 0u);
  // With the engine's entry the follow-up and wait tools need no permission prompt; the goal
  // tools only in a goal's task.
  auto args = last_args();
  EXPECT_THAT(args, ::testing::IsSupersetOf({"mcp__pellakin__schedule_followup", "mcp__pellakin__await_event",
                                             "mcp__pellakin__close_wait"}));
  EXPECT_THAT(args, Not(::testing::Contains("mcp__pellakin__goal_next_item")));
}

// A run the service handed over with a project folder it may push from: the desktop's runner
// with the computer open, its coding agent, the folder a clone of acme/site, the owner signed in.
struct RelayedRun {
  pellakin::testing::TempDir folders;
  std::filesystem::path ws;
  std::shared_ptr<pellakin::testing::MemorySecretStore> store = std::make_shared<pellakin::testing::MemorySecretStore>();
  explicit RelayedRun(pellakin::testing::ChatEngine& engine) {
    ws = std::filesystem::canonical(folders.path()) / "site";
    pellakin::testing::make_repo(ws);
    pellakin::testing::git(ws, {"remote", "add", "origin", "git@github.com:Acme/Site.git"});
    core::register_runner_data_dir(engine.dir().path());
    engine.exec("UPDATE agents SET workspace = '" + ws.string() + "', access = 'edit' WHERE id = 'a1'");
    engine.exec("INSERT INTO settings (key, value) VALUES ('connector.computerAccess', 'whole')");
    engine.exec("INSERT INTO settings (key, value) VALUES ('connector.devFolders', '[{\"id\":\"0a1b2c3d\",\"path\":\"" +
                ws.string() + "\"}]')");
    engine.exec("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at, kind) VALUES "
                "('r1', 'a1', 1, 1, 'coding')");
    store->values[std::string(vault::kGitHubDeviceSecret)] = "ghs_relaytoken";
    engine.core().vault.with([&](auto& held) { held = store; });
  }
  static void grant(pellakin::testing::ChatEngine& engine, int64_t task) {
    connector::set_run_folder_grant(engine.core(), task, {"0a1b2c3d", "main", "acme/site", true, false});
  }
};

// (A connector agent's turn runs in the sandbox, which this test binary cannot start, so the
// relay is asked for as the claude turn asks for it.)
TEST_F(ProviderTurnTest, AHandedOverRunThatMayPushGetsItsOwnRelayForEachTurn) {
  RelayedRun r(engine);
  auto a = agent();
  auto relay_of = [&](const run::Task& t) {
    return rt::block_on(turn_git_relay(engine.core_ptr(), a, t));
  };
  std::vector<std::string> urls;
  std::vector<std::unique_ptr<coding_git::GitRelay>> relays;
  for (int turn = 0; turn < 2; ++turn) {
    auto t = task("push it");
    RelayedRun::grant(engine, t.id);
    auto relay = relay_of(t);
    ASSERT_TRUE(relay);
    urls.push_back(relay->repo_url());
    EXPECT_THAT(urls.back(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{64}/repo"));
    const std::string key = "url." + urls.back() + ".insteadOf";
    EXPECT_EQ(relay->rewrites(), (std::vector<ConfigPair>{{key, "https://github.com/acme/site"},
                                                          {key, "git@github.com:acme/site"},
                                                          {key, "ssh://git@github.com/acme/site"}}));
    EXPECT_EQ(relay->config().branch, "main");
    // The header it sends upstream is a secret of the engine's.
    EXPECT_EQ(rt::redact_secrets(relay->config().authorization).find("Basic eC1"), std::string::npos);
    relays.push_back(std::move(relay));
  }
  EXPECT_NE(urls[0], urls[1]);  // each turn its own port and id
  for (const auto& [role, text] : messages()) EXPECT_EQ(text.find("Git push is not available"), std::string::npos) << text;

  // Without a grant, with one that may not push, or with the folder not the workspace: none,
  // and nothing said.
  EXPECT_FALSE(relay_of(task("no grant")));
  auto no_push = task("no push");
  connector::set_run_folder_grant(engine.core(), no_push.id, {"0a1b2c3d", "main", "acme/site", false, false});
  EXPECT_FALSE(relay_of(no_push));
  auto elsewhere = task("elsewhere");
  RelayedRun::grant(engine, elsewhere.id);
  auto moved = a;
  moved.workspace = r.folders.path().string();
  EXPECT_FALSE(rt::block_on(turn_git_relay(engine.core_ptr(), moved, elsewhere)));
  for (const auto& [role, text] : messages()) EXPECT_EQ(text.find("Git push is not available"), std::string::npos) << text;
}

TEST_F(ProviderTurnTest, TheServicesDevAgentGetsTheDeployLinkOnlyWhenTheRunMayDeploy) {
  RelayedRun r(engine);
  auto a = agent();
  auto deploy_url_of = [](const coding_git::GitRelay& relay) -> std::optional<std::string> {
    for (const auto& [name, value] : relay.agent_env())
      if (name == "PELLAKIN_DEPLOY_URL") return value;
    return std::nullopt;
  };
  auto may_not = task("push only");
  RelayedRun::grant(engine, may_not.id);
  auto plain = rt::block_on(turn_git_relay(engine.core_ptr(), a, may_not));
  ASSERT_TRUE(plain);
  EXPECT_EQ(deploy_url_of(*plain), std::nullopt);
  EXPECT_FALSE(plain->config().deploy);

  auto may = task("push and deploy");
  connector::set_run_folder_grant(engine.core(), may.id, {"0a1b2c3d", "main", "acme/site", true, true});
  auto relay = rt::block_on(turn_git_relay(engine.core_ptr(), a, may));
  ASSERT_TRUE(relay);
  EXPECT_EQ(deploy_url_of(*relay), relay->deploy_url());
  ASSERT_TRUE(relay->config().deploy);
  EXPECT_THAT(rt::block_on(relay->config().deploy()), ::testing::StartsWith("deploy: refused\nNo deploy command"));
  // The link reads the relay's own pushed-commit cell and the run's project.
  std::ofstream(engine.core().data_dir / "deploy.json")
      << "{\"" << r.ws.string() << "\": {\"command\": [\"/usr/bin/true\"]}}";
  EXPECT_THAT(rt::block_on(relay->config().deploy()), ::testing::StartsWith("deploy: refused\nNothing was pushed"));
  relay->config().run_pushed_commit->set("0123abc");
  EXPECT_EQ(rt::block_on(relay->config().deploy()), "deploy: done, green\nexit: 0\nlast lines of its output:\n");
  workspace::deploy_job_state(engine.core().data_dir.string(), may.id);
  EXPECT_FALSE(workspace::find_deploy_job(engine.core().data_dir.string(), may.id));
}

// A push lands in the turn's cell and the run's (as the relay records it): the run's next turn
// starts from it, until the run ends.
TEST_F(ProviderTurnTest, TheNextTurnOfARunStartsFromWhatItPushedUntilTheRunEnds) {
  RelayedRun r(engine);
  auto a = agent();
  auto t = task("push and deploy");
  connector::set_run_folder_grant(engine.core(), t.id, {"0a1b2c3d", "main", "acme/site", true, true});
  auto first = rt::block_on(turn_git_relay(engine.core_ptr(), a, t));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->config().run_pushed_commit->get());
  first->config().run_pushed_commit->set("0123abc");
  first->config().shared_pushed_commit->set("0123abc");
  first.reset();

  auto second = rt::block_on(turn_git_relay(engine.core_ptr(), a, t));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->config().run_pushed_commit->get(), "0123abc");
  std::ofstream(engine.core().data_dir / "deploy.json")
      << "{\"" << r.ws.string() << "\": {\"command\": [\"/usr/bin/true\"]}}";
  EXPECT_EQ(rt::block_on(second->config().deploy()), "deploy: done, green\nexit: 0\nlast lines of its output:\n");
  second.reset();

  workspace::deploy_job_state(engine.core().data_dir.string(), t.id);
  auto after = rt::block_on(turn_git_relay(engine.core_ptr(), a, t));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->config().run_pushed_commit->get());
  after.reset();
  workspace::deploy_job_state(engine.core().data_dir.string(), t.id);
}

TEST_F(ProviderTurnTest, ARelayThatCannotBeSetUpIsSaidOnce) {
  RelayedRun r(engine);
  auto a = agent();
  struct Row {
    std::function<void()> arrange;
    std::string notice;
  } rows[] = {
      {[&] { pellakin::testing::git(r.ws, {"remote", "set-url", "origin", "https://github.com/acme/other"}); },
       "Git push is not available in this run: this folder's origin is not github.com/acme/site."},
      {[&] {
         pellakin::testing::git(r.ws, {"remote", "set-url", "origin", "https://github.com/acme/site.git"});
         r.store->values.clear();
       },
       "Git push is not available in this run: this computer is not signed in to GitHub. The owner signs in at the "
       "computer: `gh auth login` in a terminal, or the GitHub sign-in on the computer's card in Corvessa."},
  };
  for (auto& row : rows) {
    row.arrange();
    auto t = task("push it");
    RelayedRun::grant(engine, t.id);
    EXPECT_FALSE(rt::block_on(turn_git_relay(engine.core_ptr(), a, t)));
    int said = 0;
    for (const auto& [role, text] : messages())
      if (text == row.notice) ++said;
    EXPECT_EQ(said, 1) << row.notice << "\n" << ::testing::PrintToString(messages());
  }
}

// A handed-over run of a service agent, granted the screen with a helper model of its own.
struct GrantedScreen {
  explicit GrantedScreen(pellakin::testing::ChatEngine& engine) : engine(engine) {
    // A coding agent outside the runner: its program starts without the sandbox here.
    engine.exec("INSERT INTO connector_agents (remote_id, local_id, updated_at, kind) VALUES ('r1', 'a1', 1, 'coding')");
    engine.core().computer.backend = std::make_shared<computer::test::ScriptedBackend>();
  }
  void grant(int64_t task, std::optional<std::string> model = std::nullopt) {
    auto logs = engine.core().computer.run_logs;
    std::lock_guard lock(logs->mutex);
    auto& log = logs->by_task[task];
    log.max_actions = 9;
    if (model) {
      log.subagent_model = model;
      log.subagent_effort = "low";
    }
  }
  void consent(bool on) {
    engine.exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('corvessa_computer_use', '") +
                (on ? "1" : "0") + "')");
  }
  pellakin::testing::ChatEngine& engine;
};

TEST_F(ProviderTurnTest, AServiceRunUsesTheScreenOnlyAsItsGrantSays) {
  auto mine = agent();
  mine.computer.enabled = true;
  auto t = task("look");
  // Not the service's agent: its own settings.
  EXPECT_FALSE(computer_task_variant(engine.core(), mine, t.id));

  GrantedScreen screen(engine);
  auto described = [&](const agent::Agent& a, int64_t id) -> std::string {
    auto v = computer_task_variant(engine.core(), a, id);
    if (!v) return "none";
    return fmt::format("{} {} {} {}", v->computer.enabled ? "on" : "off", v->computer.max_steps, v->computer.mode,
                       v->computer.allow_apps.size());
  };
  auto theirs = agent();
  theirs.computer.enabled = false;
  theirs.computer.allow_apps = {"Notes"};
  mine.computer.allow_apps = {"Notes"};
  // No grant: the agent's own switch on still keeps a service task off the screen.
  EXPECT_EQ(described(theirs, t.id), "none");
  EXPECT_EQ(described(mine, t.id), "off 1 smart 0");
  screen.grant(t.id);
  // Granted: the tools are there with or without the owner's consent; without it each call
  // answers the refusal.
  screen.consent(false);
  EXPECT_EQ(described(theirs, t.id), "on 9 smart 0");
  EXPECT_EQ(described(mine, t.id), "on 9 smart 0");
  screen.consent(true);
  EXPECT_EQ(described(theirs, t.id), "on 9 smart 0");

  // The granted turn is told it may use the screen, the owner's consent or not.
  auto told = [&] {
    auto args = last_args();
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a.find("You can use the owner's Mac with the mcp__pellakin__computer_* tools") != std::string::npos;
    });
  };
  auto run_task = task("use the screen");
  screen.grant(run_task.id, "claude-haiku-4-5");
  EXPECT_EQ(run(theirs, run_task), "done");
  EXPECT_TRUE(told());
  screen.consent(false);
  auto refused_task = task("use the screen again");
  screen.grant(refused_task.id, "claude-haiku-4-5");
  EXPECT_EQ(run(theirs, refused_task), "done");
  EXPECT_TRUE(told());
}

TEST(LongLineNotice, SizeWithOneDecimal) {
  EXPECT_EQ(long_line_notice(20 * 1024 * 1024), "Skipped one output line of 20.0 MB: lines over 16 MB are not read");
  EXPECT_EQ(long_line_notice(17301504), "Skipped one output line of 16.5 MB: lines over 16 MB are not read");
}

}  // namespace
}  // namespace pellakin::turn
