// The agent-protocol turn against real programs: an agent built on the official protocol
// library (Node.js), and a scripted fake for the failures a real agent cannot be made to show.
// The engine state is a real, migrated SQLite database.
#include "engine/src/acp/acp_turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/process/lookup.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/acp/acp_session.hpp"
#include "engine/src/approvals/answers.hpp"
#include "engine/testing/chat_engine.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/sandbox/check.hpp"
#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/sandbox_program.hpp"

namespace pellakin::acp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Rows = std::vector<std::pair<std::string, std::string>>;

const std::string agent_script = std::string(PELLAKIN_ACP_AGENT_DIR) + "/agent.mjs";
const std::string fake_script = std::string(PELLAKIN_FAKES_DIR) + "/fake_acp_agent.py";
constexpr const char* token = "tok-secret-4417-abcdef";

bool have_agent_library() {
  return std::filesystem::exists(std::string(PELLAKIN_ACP_AGENT_DIR) + "/node_modules/@agentclientprotocol/sdk") &&
         process::find_executable("node", std::getenv("PATH") ? std::getenv("PATH") : "");
}

// A sandboxed launch makes the agent program's names below HOME before the run: a home of the
// test's own, set before the engine starts and given back after it is gone.
struct AcpOwnHome {
  pellakin::testing::TempDir dir;
  std::optional<std::string> saved;
  AcpOwnHome() {
    if (const char* home = std::getenv("HOME")) saved = home;
    ::setenv("HOME", dir.path().c_str(), 1);
  }
  ~AcpOwnHome() {
    if (saved) ::setenv("HOME", saved->c_str(), 1);
    else ::unsetenv("HOME");
  }
};

class AcpTurnTest : public ::testing::Test {
 protected:
  AcpTurnTest() {
    engine.add_agent("a1");
    std::filesystem::create_directories(workspace());
    std::filesystem::create_directories(state());
    engine.core().child_path.with([](std::string& p) { p = std::getenv("PATH") ? std::getenv("PATH") : ""; });
  }

  std::filesystem::path workspace() const { return engine.dir() / "ws"; }
  // Inside the workspace: agents with access "ask" may write nowhere else.
  std::filesystem::path state() const { return workspace() / ".agent-state"; }

  int64_t new_task() {
    int64_t id = engine.add_task("a1", std::nullopt, "running");
    engine.core().live_text_buffers.with([&](auto& b) { b[id] = ""; });
    return id;
  }
  run::Task task(int64_t id) const {
    run::Task t;
    t.id = id;
    t.agent_id = "a1";
    return t;
  }
  agent::Agent agent(std::string access = "full") {
    agent::Agent a;
    a.id = "a1";
    a.provider = "test-agent";
    a.workspace = workspace().string();
    a.access = std::move(access);
    a.session_id = engine.value<std::optional<std::string>>("SELECT session_id FROM agents WHERE id = 'a1'");
    return a;
  }
  providers::AcpProvider sdk_agent() const {
    return {"Test Agent", "node", {agent_script}, std::nullopt, {{"API_TOKEN", token}}};
  }
  providers::AcpProvider fake(const std::string& script) {
    fake_env = {{"FAKE_ACP_SCRIPT", script}, {"FAKE_ACP_LOG", (state() / "in.log").string()}};
    return {"Fake Agent", "/usr/bin/python3", {fake_script}, std::nullopt, {}};
  }

  // Runs one turn; `while_running` runs on this thread meanwhile, then the stop signal fires
  // (unless `then_stop` is clear).
  std::string run_turn(const providers::AcpProvider& p, const agent::Agent& a, int64_t task_id,
                       const std::string& prompt, std::function<void()> while_running = {}, bool then_stop = true) {
    auto [sender, receiver] = core::one_shot<Json>();
    auto t = task(task_id);
    turn::TurnInput input;
    input.prompt = prompt;
    EnvPairs extra = fake_env;
    extra.emplace_back("ACP_AGENT_STATE", state().string());
    turn_over = false;
    auto job = [&]() -> rt::Task<std::string> {
      std::string status = co_await acp_turn(engine.core_ptr(), p, a, t, extra, input, receiver);
      turn_over = true;
      co_return status;
    };
    auto fut = rt::spawn_future(job());
    if (while_running) {
      while_running();
      if (then_stop) sender.send(Json(nullptr));
    }
    return fut.get();
  }

  Rows messages(std::optional<int64_t> after = std::nullopt) {
    Rows out;
    auto st = engine.db().query("SELECT role, content FROM messages WHERE id > ?1 ORDER BY id", after.value_or(0));
    while (*st->step()) out.emplace_back(st->text(0), st->text(1));
    return out;
  }
  int64_t last_message_id() { return engine.value("SELECT COALESCE(MAX(id), 0) FROM messages"); }
  std::string last_note() {
    auto rows = messages();
    return rows.empty() ? std::string() : rows.back().second;
  }
  std::vector<std::string> received_methods() {
    std::vector<std::string> out;
    std::ifstream in(state() / "received.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back((*json::parse(line))["method"].get<std::string>());
    return out;
  }
  void wait_for_received(const std::string& method) {
    for (;;) {
      auto got = received_methods();
      if (std::find(got.begin(), got.end(), method) != got.end()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits for the turn's pending approval and answers it (or for the turn's end without one).
  void answer_next_approval(const std::string& decision) {
    while (!turn_over) {
      auto id = engine.core().with_db([](sqlite::Database& db) {
        return db.query_value<int64_t>("SELECT id FROM approvals WHERE status = 'pending' ORDER BY id LIMIT 1");
      });
      if (id && *id) {
        ASSERT_TRUE(approvals::answer_approval_row(engine.core(), **id, decision, std::nullopt, false));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  AcpOwnHome own_home;  // before the engine: it reads HOME from its start
  pellakin::testing::ChatEngine engine;
  EnvPairs fake_env;
  std::atomic<bool> turn_over = false;
};

TEST_F(AcpTurnTest, TextBecomesTheReplyUsageIsRecordedAndTheNextTurnLoadsTheSession) {
  if (!have_agent_library()) GTEST_SKIP() << "the agent library is not installed (scripts/setup)";
  int64_t first = new_task();
  ASSERT_EQ(run_turn(sdk_agent(), agent(), first, "hello"), "done");
  EXPECT_EQ(messages(), (Rows{{"tool", "Look around"}, {"assistant", "Hello from the agent. Token: [redacted]"}}));
  for (const auto& e : engine.events()) EXPECT_THAT(json::write(e.payload), Not(HasSubstr(token)));
  // The provider's values are masked in logs from now on as well.
  EXPECT_EQ(rt::redact_secrets(std::string("x ") + token), "x [REDACTED]");
  EXPECT_EQ(engine.value("SELECT input_tokens FROM tasks WHERE id = ?1", first), 120);
  EXPECT_EQ(engine.value("SELECT output_tokens FROM tasks WHERE id = ?1", first), 30);
  EXPECT_DOUBLE_EQ(engine.value<double>("SELECT cost_usd FROM tasks WHERE id = ?1", first), 0.25);
  EXPECT_EQ(engine.value("SELECT context_tokens FROM agents WHERE id = 'a1'"), 1000);
  EXPECT_EQ(engine.value("SELECT context_window FROM agents WHERE id = 'a1'"), 200000);
  auto session = engine.value<std::optional<std::string>>("SELECT session_id FROM agents WHERE id = 'a1'");
  ASSERT_TRUE(session);
  EXPECT_THAT(*session, HasSubstr("sess-"));

  int64_t before = last_message_id();
  int64_t second = new_task();
  ASSERT_EQ(run_turn(sdk_agent(), agent(), second, "again"), "done");
  // The replayed history (a tool call and the first answer) adds nothing.
  EXPECT_EQ(messages(before), (Rows{{"tool", "Look around"}, {"assistant", "Hello from the agent. Token: [redacted]"}}));
  // The session's running cost went from 0.25 to 0.50: this turn cost 0.25.
  EXPECT_DOUBLE_EQ(engine.value<double>("SELECT cost_usd FROM tasks WHERE id = ?1", second), 0.25);
  EXPECT_EQ(engine.value<std::optional<std::string>>("SELECT session_id FROM agents WHERE id = 'a1'"), session);
  EXPECT_EQ(received_methods(), (std::vector<std::string>{"initialize", "session/new", "session/prompt", "initialize",
                                                          "session/load", "session/prompt"}));
}

TEST_F(AcpTurnTest, AnAgentWithoutSessionLoadStartsEachTurnAfreshWithoutANote) {
  if (!have_agent_library()) GTEST_SKIP() << "the agent library is not installed (scripts/setup)";
  fake_env = {{"ACP_AGENT_NO_LOAD", "1"}};
  ASSERT_EQ(run_turn(sdk_agent(), agent(), new_task(), "hello"), "done");
  ASSERT_EQ(run_turn(sdk_agent(), agent(), new_task(), "again"), "done");
  for (const auto& [role, content] : messages()) EXPECT_NE(role, "system") << content;
  EXPECT_EQ(received_methods(), (std::vector<std::string>{"initialize", "session/new", "session/prompt", "initialize",
                                                          "session/new", "session/prompt"}));
}

TEST_F(AcpTurnTest, StopSendsOneCancelAndEndsCancelled) {
  if (!have_agent_library()) GTEST_SKIP() << "the agent library is not installed (scripts/setup)";
  int64_t id = new_task();
  auto status = run_turn(sdk_agent(), agent(), id, "[wait]", [&] { wait_for_received("session/prompt"); });
  EXPECT_EQ(status, "cancelled");
  auto got = received_methods();
  EXPECT_EQ(std::count(got.begin(), got.end(), "session/cancel"), 1);
  // The agent's answer to the cancelled prompt still brings its usage.
  EXPECT_EQ(engine.value("SELECT input_tokens FROM tasks WHERE id = ?1", id), 120);
  EXPECT_EQ(messages(), (Rows{{"assistant", "working on it"}}));
}

TEST_F(AcpTurnTest, PermissionRequestsFollowTheAccessMode) {
  if (!have_agent_library()) GTEST_SKIP() << "the agent library is not installed (scripts/setup)";
  struct Case {
    const char* prompt;
    const char* expected;
  };
  for (auto c : {Case{"[permission execute]", R"(outcome {"optionId":"no-once","outcome":"selected"})"},
                 Case{"[permission read]", R"(outcome {"optionId":"yes-once","outcome":"selected"})"},
                 Case{"[permission]", R"(outcome {"optionId":"no-once","outcome":"selected"})"}}) {
    int64_t before = last_message_id();
    ASSERT_EQ(run_turn(sdk_agent(), agent("edit"), new_task(), c.prompt), "done");
    EXPECT_EQ(messages(before), (Rows{{"assistant", c.expected}})) << c.prompt;
  }
  EXPECT_EQ(engine.value("SELECT COUNT(*) FROM approvals"), 0);
}

TEST_F(AcpTurnTest, FileRequestsStayInTheWorkspace) {
  if (!have_agent_library()) GTEST_SKIP() << "the agent library is not installed (scripts/setup)";
  std::ofstream(workspace() / "notes.txt") << "inside\n";
  std::ofstream(engine.dir() / "outside.txt") << "outside\n";
  struct Case {
    std::string prompt;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"[read " + (workspace() / "notes.txt").string() + "]", R"(content "inside\n")"},
      {"[read notes.txt]", "error -32603: Path is outside the workspace"},
      {"[read " + (engine.dir() / "outside.txt").string() + "]", "error -32603: Path is outside the workspace"},
      {"[read " + (workspace() / "none.txt").string() + "]", "error -32002: File not found"},
      {"[write " + (workspace() / "sub/out.txt").string() + "]", "written"},
      {"[write out.txt]", "error -32603: Path is outside the workspace"},
      {"[write " + (engine.dir() / "escaped.txt").string() + "]", "error -32603: Path is outside the workspace"},
  };
  for (const auto& c : cases) {
    int64_t before = last_message_id();
    ASSERT_EQ(run_turn(sdk_agent(), agent(), new_task(), c.prompt), "done");
    EXPECT_EQ(messages(before), (Rows{{"assistant", c.expected}})) << c.prompt;
  }
  EXPECT_EQ(testing::read_file(workspace() / "sub/out.txt"), "written by the agent\n");
  EXPECT_FALSE(std::filesystem::exists(engine.dir() / "escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(workspace() / "out.txt"));
}

bool sandbox_works() {
  auto env = sandbox::SandboxEnv::from_process("/tmp");
  sandbox::SandboxProfile trivial{"(version 1)\n(allow default)\n", {}};
  return !sandbox::check_sandbox_profile(env.sandbox_program, trivial);
}

TEST_F(AcpTurnTest, AskModeAsksTheOwnerUnderTheSandbox) {
  if (!have_agent_library()) GTEST_SKIP() << "the agent library is not installed (scripts/setup)";
  if (!sandbox_works()) {
    ASSERT_EQ(run_turn(sdk_agent(), agent("ask"), new_task(), "[permission execute]"), "failed");
    EXPECT_THAT(last_note(), HasSubstr("cannot run with access \"ask\" here: that access needs the sandbox"));
    EXPECT_TRUE(received_methods().empty());
    return;
  }
  struct Case {
    std::string prompt;
    std::string decision;
    std::string expected;
  };
  // The agent's script where a user may have put it, under the host's /tmp, which a run sees only
  // where it names a program.
  const std::string linked = "/tmp/pk-acp-agent-" + std::to_string(::getpid());
  std::filesystem::create_directories(linked);
  std::filesystem::remove(linked + "/agent.mjs");
  std::filesystem::create_symlink(agent_script, linked + "/agent.mjs");
  struct Gone {
    std::string path;
    ~Gone() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } gone{linked};
  providers::AcpProvider under_tmp = sdk_agent();
  under_tmp.args = {linked + "/agent.mjs"};
  std::string target = (workspace() / "edited.txt").string();
  std::vector<Case> cases = {
      {"[permission execute]", "allow", R"(outcome {"optionId":"yes-once","outcome":"selected"})"},
      {"[permission read]", "deny", R"(outcome {"optionId":"no-once","outcome":"selected"})"},
      // An allowed edit covers the write of the same path: one approval, no second one.
      {"[edit " + target + "]", "allow", R"(outcome {"optionId":"yes-once","outcome":"selected"}; written)"},
      {"[write " + target + "]", "deny", "error -32603: The write was not approved"},
  };
  for (const auto& c : cases) {
    int64_t before = last_message_id();
    int64_t approvals_before = engine.value("SELECT COUNT(*) FROM approvals");
    ASSERT_EQ(run_turn(under_tmp, agent("ask"), new_task(), c.prompt, [&] { answer_next_approval(c.decision); },
                       false),
              "done")
        << last_note();
    EXPECT_EQ(messages(before), (Rows{{"assistant", c.expected}})) << c.prompt;
    EXPECT_EQ(engine.value("SELECT COUNT(*) FROM approvals"), approvals_before + 1) << c.prompt;
  }
  EXPECT_EQ(testing::read_file(target), "edited\n");
}

TEST_F(AcpTurnTest, FirstLineIsTheInitializeRequest) {
  ASSERT_EQ(run_turn(fake("{}"), agent(), new_task(), "hi"), "done");
  std::string log = testing::read_file(state() / "in.log");
  std::string first = log.substr(0, log.find('\n') + 1);
  EXPECT_EQ(first,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":true,)"
            R"("writeTextFile":true},"terminal":false},"clientInfo":{"name":"pellakin","version":"0.1.0"},)"
            R"("protocolVersion":1}})"
            "\n");
  EXPECT_EQ(last_note(), "Fake Agent ended its turn without a reply");
}

TEST_F(AcpTurnTest, FailuresEndTheTurnWithTheirSentence) {
  struct Case {
    std::string script;
    std::string note;
  };
  std::vector<Case> cases = {
      {R"({"initialize":[{"result":{"protocolVersion":2}}]})", "Fake Agent: it speaks ACP version 2, Pellakin speaks 1"},
      {R"({"session/new":[{"error":{"code":-32000,"message":"Not signed in."}}]})",
       "Fake Agent sign-in problem: Not signed in.\nSign in with its CLI, then send the message again."},
      {R"({"session/prompt":[{"stderr":"fatal: the model went away\n"},{"exit":3}]})",
       "Fake Agent: fatal: the model went away"},
      {R"({"session/prompt":[{"signal":"KILL"}]})",
       "The provider CLI was killed (likely out of memory). Try fewer simultaneous runs or a bigger server."},
      {R"({"session/prompt":[{"exit":4}]})", "Fake Agent exited with status 4"},
      {R"({"session/new":[{"result":{}}]})", "Fake Agent: the agent returned no session id"},
      {R"({"session/prompt":[{"result":{"stopReason":"max_tokens"}}]})", "Fake Agent stopped: max_tokens"},
  };
  for (const auto& c : cases) {
    auto status = run_turn(fake(c.script), agent(), new_task(), "hi");
    EXPECT_EQ(status, "failed") << c.script;
    EXPECT_EQ(last_note(), c.note) << c.script;
  }
  providers::AcpProvider missing{"Ghost", "no-such-acp-agent-program", {}, std::nullopt, {}};
  EXPECT_EQ(run_turn(missing, agent(), new_task(), "hi"), "failed");
  EXPECT_EQ(last_note(), "Ghost is not installed: no-such-acp-agent-program was not found on the PATH");
}

TEST_F(AcpTurnTest, AnswersAndAgentMessagesInTheLoop) {
  // An answer with another id is ignored; a terminal request is refused as unknown; a replayed
  // and a live tool note; float and missing versions are accepted; an update for another
  // session than this chat's is not shown, one naming this chat's is.
  std::string script = R"({
    "initialize":[{"result":{"protocolVersion":1.0}}],
    "session/prompt":[
      {"raw":"not json"},
      {"raw":"[1,2]"},
      {"send":{"jsonrpc":"2.0","method":"terminal/create","id":"t-1","params":{}}},
      {"read":1},
      {"send":{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call","toolCallId":"c1","status":"pending","rawInput":{}}}}},
      {"send":{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"Read file\nsecond line"}}}},
      {"send":{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"Again"}}}},
      {"send":{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"zz","status":"completed"}}}},
      {"send":{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","text":"no"}}}}},
      {"send":{"jsonrpc":"2.0","id":99,"result":{"stopReason":"max_tokens"}}},
      {"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"other-9","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Not yours. "}}}}},
      {"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"other-9","update":{"sessionUpdate":"tool_call","toolCallId":"c9","title":"Elsewhere","status":"pending"}}}},
      {"send":{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"fake-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Done."}}}}},
      {"result":{"stopReason":"end_turn","usage":{"input_tokens":7,"outputTokens":2}}}]})";
  int64_t id = new_task();
  ASSERT_EQ(run_turn(fake(script), agent(), id, "hi"), "done");
  EXPECT_EQ(messages(), (Rows{{"tool", "Read file"}, {"assistant", "Done."}}));
  EXPECT_EQ(engine.value("SELECT input_tokens FROM tasks WHERE id = ?1", id), 7);
  std::string log = testing::read_file(state() / "in.log");
  EXPECT_THAT(log, HasSubstr(R"({"error":{"code":-32601,"message":"Method not found: terminal/create"},"id":"t-1","jsonrpc":"2.0"})"));
}

TEST_F(AcpTurnTest, ALineNestedTooDeepIsRefusedAndTheTurnGoesOn) {
  // 100,000 levels overflow the stack of any recursive walk of the value.
  std::string script = R"({"session/prompt":[
      {"deep_tool_call":100000},
      {"deep_tool_call":100000},
      {"send":{"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Still here."}}}}},
      {"result":{"stopReason":"end_turn"}}]})";
  ASSERT_EQ(run_turn(fake(script), agent(), new_task(), "hi"), "done");
  EXPECT_EQ(messages(), (Rows{{"system", "Skipped one output line nested more than 127 levels deep"},
                              {"assistant", "Still here."}}));
}

TEST_F(AcpTurnTest, AWrittenFileIsAnsweredWithAnEmptyObject) {
  std::string target = (workspace() / "w.txt").string();
  Json write_request = {{"jsonrpc", "2.0"},
                        {"id", "w1"},
                        {"method", "fs/write_text_file"},
                        {"params", {{"sessionId", "fake-1"}, {"path", target}, {"content", "x"}}}};
  Json script = {{"session/prompt", Json::array({Json{{"send", write_request}}, Json{{"read", 1}},
                                                 Json{{"result", {{"stopReason", "end_turn"}}}}})}};
  run_turn(fake(json::write(script)), agent(), new_task(), "hi");
  EXPECT_EQ(testing::read_file(target), "x");
  EXPECT_THAT(testing::read_file(state() / "in.log"), HasSubstr(R"({"id":"w1","jsonrpc":"2.0","result":{}})" "\n"));
}

}  // namespace
}  // namespace pellakin::acp
