// The scripted fake agent programs, run for real: started the way agent programs are started
// (scrubbed environment, no-telemetry variables, the tool search path), their output read back
// through the stream readers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/rt/child_env.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/turn/stream/line_record.hpp"

namespace pellakin {
namespace {

namespace stdfs = std::filesystem;

std::string fake(const char* name) { return std::string(PELLAKIN_FAKES_DIR) + "/" + name; }

// Engine variables that no agent program may see, set for the length of one test.
class EngineEnv {
 public:
  explicit EngineEnv(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
  }
  ~EngineEnv() {
    for (auto& [k, v] : vars_) unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

struct FakeRun {
  process::Output output;
  std::vector<Json> log;
  std::vector<std::string> lines;
};

// Started like a turn's agent program: the engine's environment scrubbed, the no-telemetry
// variables set, then the caller's own variables.
process::Command agent_command(const std::string& program, const testing::TempDir& dir, const std::string& path) {
  process::Command c(program);
  rt::scrub_child_env(c);
  rt::set_no_telemetry_env(c);
  c.env("PATH", path);
  c.env("PK_FAKE_LOG", (dir / "fake.log").string());
  c.env("PK_FAKE_SCENARIO", (dir / "scenario.json").string());
  c.env("PK_FAKE_LOG_VALUES", "PATH,DO_NOT_TRACK,DISABLE_TELEMETRY,DISABLE_ERROR_REPORTING,CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY");
  c.cwd(dir.path().string());
  return c;
}

FakeRun run_fake(process::Command command, const testing::TempDir& dir, std::optional<std::string> input = {}) {
  FakeRun run;
  process::RunOptions options;
  options.input = std::move(input);
  options.timeout = std::chrono::seconds(30);
  auto out = process::run(std::move(command), options);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  if (!out) return run;
  run.output = *out;
  std::string text = run.output.out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    run.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (stdfs::exists(dir / "fake.log")) {
    std::string log = testing::read_file(dir / "fake.log");
    start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      auto value = json::parse(std::string_view(log).substr(start, end - start));
      EXPECT_TRUE(value) << log;
      if (value) run.log.push_back(*value);
      start = end + 1;
    }
  }
  return run;
}

std::vector<turn::ParsedLine> read_back(const FakeRun& run, bool is_codex) {
  std::vector<turn::ParsedLine> out;
  for (const auto& line : run.lines) out.push_back(turn::parse_cli_line(is_codex, line));
  return out;
}

const std::string user_line = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi there"}]}})";
const std::vector<std::string> claude_args = {"-p", "--input-format", "stream-json", "--replay-user-messages",
                                              "--output-format", "stream-json", "--verbose", "--include-partial-messages"};

TEST(FakeAgents, ChildEnvironmentIsScrubbedAndFoundOnTheSearchPath) {
  EngineEnv engine({{"CORVESSA_URL", "https://service.invalid"},
                    {"CORVESSA_RUNNER_TOKEN", "runner-secret"},
                    {"CORVESSA_EXTRA", "x"},
                    {"PELLAKIN_CONNECTOR_ALLOW_FULL", "1"},
                    {"PELLAKIN_MASTER_KEY", "vault-master-key"},
                    {"GH_TOKEN", "ghp_secret"},
                    {"OP_SESSION_me", "op"},
                    {"MallocLargeCache", "0"},
                    {"DO_NOT_TRACK", "0"},
                    {"PELLAKIN_DATA_DIR", "/tmp/kept"}});
  for (auto [name, fake_name] : {std::pair{"claude", "fake_claude"}, std::pair{"codex", "fake_codex"}}) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    // The user's tool folder that the search path adds, holding a link named like the program.
    stdfs::path home = dir.path() / "home";
    stdfs::create_directories(home / ".local/bin");
    stdfs::create_symlink(fake(fake_name), home / ".local/bin" / name);
    const char* inherited = std::getenv("PATH");
    std::string path = rt::build_login_path(inherited ? std::optional<std::string>(inherited) : std::nullopt,
                                            home.string(), std::nullopt);
    ASSERT_NE(path.find((home / ".local/bin").string()), std::string::npos);
    dir.write("scenario.json", R"({"read_input": false, "steps": [{"text": "ok"}]})");

    auto command = agent_command(name, dir, path);  // a bare name: found along the child's PATH
    auto run = run_fake(std::move(command), dir, "");
    ASSERT_TRUE(run.output.status.success()) << run.output.err;
    ASSERT_FALSE(run.log.empty());
    const Json& start = run.log.front();
    EXPECT_EQ(start["program"], name);
    std::vector<std::string> names = start["env"].get<std::vector<std::string>>();
    for (const auto& n : names) {
      EXPECT_FALSE(n.starts_with("CORVESSA_")) << n;
      EXPECT_FALSE(n.starts_with("PELLAKIN_CONNECTOR_")) << n;
      EXPECT_FALSE(n.starts_with("OP_SESSION_")) << n;
      EXPECT_NE(n, "PELLAKIN_MASTER_KEY");
      EXPECT_NE(n, "GH_TOKEN");
      EXPECT_NE(n, "MallocLargeCache");
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "PELLAKIN_DATA_DIR"), names.end());
    const Json& values = start["values"];
    EXPECT_EQ(values["PATH"], path);
    for (const char* n : {"DO_NOT_TRACK", "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING", "CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY"}) {
      EXPECT_EQ(values[n], "1") << n;
    }
  }
}

TEST(FakeAgents, ClaudeTurnReadsBackThroughTheReader) {
  testing::TempDir dir;
  dir.write("scenario.json", R"({
    "session_id": "sess-1",
    "mcp_servers": [{"name": "notes", "status": "failed"}],
    "steps": [
      {"thinking": "Looking"},
      {"text": "Hello world", "chunks": 3, "usage": {"input_tokens": 12, "cache_read_input_tokens": 100}},
      {"tool": "Bash", "id": "toolu_1", "input": {"command": "ls src"}, "result": "a.cpp\nb.cpp"},
      {"tool": "Agent", "id": "toolu_2", "input": {"description": "Check docs"}},
      {"text": "inner", "parent": "toolu_2"},
      {"tool": "Read", "input": {"file_path": "/w/x"}, "parent": "toolu_2"},
      {"todos": [{"content": "Write it", "status": "in_progress"}]},
      {"done": {"input_tokens": 5, "output_tokens": 9, "cost_usd": 0.125, "per_turn": true, "model": "opus"}}
    ]})");
  process::Command command = agent_command(fake("fake_claude"), dir, "/usr/bin:/bin");
  command.args(claude_args);
  auto run = run_fake(std::move(command), dir, user_line + "\n");
  ASSERT_TRUE(run.output.status.success()) << run.output.err;

  std::string text, thinking;
  std::vector<std::string> messages;
  std::optional<turn::TurnUsage> usage;
  std::optional<std::string> replayed;
  bool finished = false;
  std::size_t activity = 0, results = 0, subagent = 0;
  for (const auto& p : read_back(run, false)) {
    if (p.text_delta) text += *p.text_delta;
    if (p.thinking_delta) thinking += *p.thinking_delta;
    if (p.replayed_user_text) replayed = p.replayed_user_text;
    for (const auto& m : p.messages) messages.push_back(m.role + ": " + m.content);
    if (p.usage) usage = p.usage;
    finished = finished || p.finished;
    activity += p.tool_activity.size();
    results += p.tool_results.size();
    subagent += p.subagent_events.size();
    if (p.todos) {
      EXPECT_EQ(*p.todos, (std::vector<turn::TodoItem>{{"Write it", "active"}}));
    }
    EXPECT_FALSE(p.session_id && *p.session_id != "sess-1");
  }
  EXPECT_EQ(text, "Hello world");
  EXPECT_EQ(thinking, "Looking");
  EXPECT_EQ(replayed, "hi there");
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "system: MCP server notes is not started (failed). Open Settings > MCP servers to check it.",
                          "assistant: Hello world", "tool: Bash: ls src", "tool: ↳ a.cpp", "tool: Agent: Check docs",
                          "tool: Read: /w/x", "tool: TodoWrite"}));
  EXPECT_EQ(activity, 2u);   // the command and its output
  EXPECT_EQ(results, 1u);
  EXPECT_EQ(subagent, 2u);   // the sub-agent's start and its tool call
  EXPECT_TRUE(finished);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->cost_usd, 0.125);
  EXPECT_EQ(usage->main_model, "opus");
  EXPECT_EQ(usage->output_tokens, 9);

  // The log holds the start, the input line (read before anything is printed) and the exit; the
  // end of input may be noted before or after the exit.
  ASSERT_GE(run.log.size(), 3u);
  EXPECT_EQ(run.log[0]["args"].get<std::vector<std::string>>(), claude_args);
  EXPECT_EQ(run.log[1]["stdin"], user_line);
  bool exited = false;
  for (const auto& record : run.log) exited = exited || (record.contains("exit") && record["exit"] == 0);
  EXPECT_TRUE(exited);
}

TEST(FakeAgents, ClaudeFailuresAsTheReaderSeesThem) {
  struct Row {
    const char* name;
    const char* steps;
    const char* message;  // the system message the failed turn posts
    bool rejected_window;
  };
  for (const auto& row : std::vector<Row>{
           {"usage limit", R"([{"text": "Working"}, {"usage_limit": {"resets_at": 1767225600}}])",
            "Claude AI usage limit reached|1767225600", true},
           {"sign-in expiry", R"([{"signed_out": {}}])", "Invalid API key · Please run /login", false},
       }) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    dir.write("scenario.json", std::string(R"({"steps": )") + row.steps + "}");
    process::Command command = agent_command(fake("fake_claude"), dir, "/usr/bin:/bin");
    command.args(claude_args);
    auto run = run_fake(std::move(command), dir, user_line + "\n");
    EXPECT_EQ(run.output.status.code, 1);
    bool failed = false, rejected = false;
    std::vector<std::string> system;
    for (const auto& p : read_back(run, false)) {
      failed = failed || p.failed;
      for (const auto& w : p.rate_windows) {
        if (w.rejected && w.resets_at_ms == 1767225600000) rejected = true;
      }
      for (const auto& m : p.messages) {
        if (m.role == "system") system.push_back(m.content);
      }
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(rejected, row.rejected_window);
    ASSERT_FALSE(system.empty());
    EXPECT_EQ(system.back(), row.message);
  }
}

TEST(FakeAgents, ClaudeCrashMidStream) {
  testing::TempDir dir;
  dir.write("scenario.json", R"({"steps": [{"text": "Half"}, {"crash": {"signal": "KILL"}}]})");
  process::Command command = agent_command(fake("fake_claude"), dir, "/usr/bin:/bin");
  command.args(claude_args);
  auto run = run_fake(std::move(command), dir, user_line + "\n");
  EXPECT_EQ(run.output.status.signal, 9);
  ASSERT_FALSE(run.lines.empty());
  auto parsed = read_back(run, false);
  EXPECT_EQ(parsed.back(), turn::ParsedLine{});  // the half-written last line
  for (const auto& p : parsed) EXPECT_FALSE(p.finished);
  for (const auto& record : run.log) EXPECT_FALSE(record.contains("exit")) << "a crash leaves no exit record";
}

TEST(FakeAgents, CodexRunsFollowTheScenarioInOrder) {
  testing::TempDir dir;
  dir.write("scenario.json", R"({"session_id": "thread-7", "runs": [
      {"steps": [{"text": "Plan"}, {"tool": "Bash", "input": {"command": "make"}, "result": "error", "is_error": true},
                 {"tool": "Edit", "input": {"paths": ["a.c", "b.c"]}}, {"tool": "WebSearch", "input": {"query": "q"}},
                 {"tool": "mcp__pellakin__memory_add"},
                 {"todos": [{"content": "one", "status": "completed"}, {"content": "two"}]},
                 {"done": {"input_tokens": 10, "cache_read_tokens": 30, "output_tokens": 4}}]},
      {"match": ["resume"], "steps": [{"usage_limit": {}}]}]})");
  std::vector<std::string> args = {"exec", "--json", "--skip-git-repo-check", "--", "do it"};
  auto first = run_fake(agent_command(fake("fake_codex"), dir, "/usr/bin:/bin").args(args), dir);
  ASSERT_TRUE(first.output.status.success()) << first.output.err;
  std::vector<std::string> messages;
  std::optional<turn::TurnUsage> usage;
  std::optional<std::string> session;
  std::size_t edits = 0;
  std::optional<std::vector<turn::TodoItem>> todos;
  for (const auto& p : read_back(first, true)) {
    if (p.session_id) session = p.session_id;
    for (const auto& m : p.messages) {
      messages.push_back(m.role + ": " + m.content + (m.step ? " [" + m.step->kind + "/" + m.step->status + "]" : ""));
    }
    for (const auto& a : p.tool_activity) edits += std::holds_alternative<turn::FileEdit>(a);
    if (p.usage) usage = p.usage;
    if (p.todos) todos = p.todos;
    EXPECT_FALSE(p.finished);
  }
  EXPECT_EQ(session, "thread-7");
  EXPECT_EQ(messages, (std::vector<std::string>{"assistant: Plan", "tool: Bash: make [tool/failed]",
                                                "tool: Edit: a.c, b.c [tool/done]", "tool: WebSearch: q [tool/done]",
                                                "tool: pellakin.memory_add [memory/done]"}));
  EXPECT_EQ(edits, 2u);
  EXPECT_EQ(todos, (std::vector<turn::TodoItem>{{"one", "done"}, {"two", "active"}}));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->input_tokens, 10);
  EXPECT_EQ(usage->cache_read_tokens, 30);

  // A resumed session gets the run that asks for "resume": a usage limit.
  std::vector<std::string> resume = {"exec", "resume", "--json", "--", "thread-7", "go on"};
  auto second = run_fake(agent_command(fake("fake_codex"), dir, "/usr/bin:/bin").args(resume), dir);
  EXPECT_EQ(second.output.status.code, 1);
  auto parsed = read_back(second, true);
  ASSERT_FALSE(parsed.empty());
  EXPECT_TRUE(parsed.back().failed);
  ASSERT_EQ(parsed.back().messages.size(), 1u);
  EXPECT_EQ(parsed.back().messages[0].content, "You've hit your usage limit. Try again in 2 hours.");
}

TEST(FakeAgents, SignInsNeedATerminalWhereTheProgramsDo) {
  testing::TempDir dir;
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"fake_claude", {"auth", "login", "--claudeai"}, 1},
      {"fake_gh", {"auth", "login", "--web"}, 1},
      // The device sign-in of codex prints on a pipe.
      {"fake_codex", {"login", "--device-auth"}, 0},
  };
  for (const auto& c : cases) {
    process::Command cmd(fake(c.program));
    cmd.args(c.args);
    cmd.env("PK_FAKE_SCENARIO", dir.write("scenario.json", R"({"sign_in":{"device":{"wait_ms":0}}})").string());
    auto out = process::run(cmd, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out) << c.program;
    EXPECT_EQ(out->status.code, c.code) << c.program << ": " << out->err;
  }
}


// A start in a fresh temporary folder, as each sandboxed run's is, compiles only the fakes' own
// bodies into its private cache: the standard library's compiled files are read where the system
// keeps them (compiling them again made such a start three times as dear), and nothing is
// written beside the sources. A second start finds the bodies it needs there.
TEST(FakeAgents, AFreshTemporaryFolderCachesOnlyTheFakesOwnBodies) {
  testing::TempDir dir;
  const stdfs::path fakes = stdfs::canonical(PELLAKIN_FAKES_DIR);
  const stdfs::path cache = dir.path() / ("pellakin-fakes-pycache-" + std::to_string(::getuid()));
  for (int start = 0; start < 2; ++start) {
    for (const char* program : {"fake_claude", "fake_gh"}) {
      process::Command cmd(fake(program));
      cmd.arg("--version").env("TMPDIR", dir.path().string());
      auto out = process::run(cmd, {.timeout = std::chrono::seconds(30)});
      ASSERT_TRUE(out) << program;
      // gh knows no --version: it refuses it once its bodies are loaded.
      EXPECT_EQ(out->status.code, std::string_view(program) == "fake_claude" ? 0 : 2) << program << " " << start << out->err;
    }
  }
  std::set<std::string> compiled;
  for (const auto& entry : stdfs::recursive_directory_iterator(cache))
    if (entry.path().extension() == ".pyc") compiled.insert(entry.path().lexically_relative(cache).string());
  const std::string own = fakes.relative_path().string() + "/";
  for (const auto& name : compiled) EXPECT_TRUE(name.starts_with(own)) << name;
  for (const char* body : {"fake_agent.", "fake_gh_repo."}) {
    EXPECT_TRUE(std::ranges::any_of(compiled, [&](const std::string& n) { return n.starts_with(own + body); }))
        << body << " " << ::testing::PrintToString(compiled);
  }
  EXPECT_FALSE(stdfs::exists(fakes / "__pycache__"));
}

}  // namespace
}  // namespace pellakin
