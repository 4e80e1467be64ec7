#include "engine/src/approvals/hook_guards.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "base/testing/temp_dir.hpp"
#include "base/text/shell_word.hpp"
#include "engine/src/approvals/outbound.hpp"
#include "engine/src/approvals/heavy_build_lock.hpp"

namespace pellakin::approvals {
namespace {

// A command line read as the hook guards read it: for the programs it runs.
std::vector<std::vector<std::string>> program_words(std::string_view command) {
  return text::split_shell_commands(command, text::ShellReading::programs);
}

// Records what the guards ask of the lock; `refusal` is what a held lock answers.
struct FakeLock {
  std::vector<std::string> calls;
  std::optional<std::string> refusal;
  HeavyBuildLockCalls lock() {
    return {[this](const std::string& id, const std::string& session) {
              calls.push_back("acquire " + id + " " + session);
              return refusal;
            },
            [this](const std::string& id) { calls.push_back("release " + id); }};
  }
};

std::string deny_text(std::string_view reason) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":)" +
         json::write(Json(std::string(reason))) + "}}";
}

std::string event(std::string_view name, std::string_view tool, const Json& input, std::string_view id = "tu1",
                  std::string_view session = "s1") {
  Json e{{"hook_event_name", name}, {"tool_name", tool}, {"tool_input", input}, {"session_id", session}};
  if (!id.empty()) e["tool_use_id"] = id;
  return json::write(e);
}

TEST(HookAnswer, NoToolsTurn) {
  FakeLock fake;
  HookEnv env{.no_tools = true, .only_subagents = "ignored"};
  const std::string denied = deny_text("No tool can be used in this turn. Answer with text only.");
  EXPECT_EQ(hook_answer(event("PreToolUse", "Read", Json::object()), env, fake.lock()), denied);
  EXPECT_EQ(hook_answer(event("PostToolUse", "Bash", Json::object()), env, fake.lock()), std::nullopt);
  for (std::string_view broken : {"", "{", "[1]", R"({"hook_event_name":3})", R"({"tool_name":"Bash"})"}) {
    EXPECT_EQ(hook_answer(broken, env, fake.lock()), denied) << broken;
  }
  EXPECT_EQ(hook_answer(std::nullopt, env, fake.lock()), denied);
  EXPECT_TRUE(fake.calls.empty());  // nothing else is checked, not even the lock
}

TEST(HookAnswer, SubagentRestriction) {
  FakeLock fake;
  HookEnv env{.only_subagents = "reviewer,tester"};
  const std::string denied = deny_text(
      "Only this subagent can be started here: subagent_type \"reviewer,tester\". Do not try another type; do the "
      "rest with your own tools.");
  EXPECT_EQ(hook_answer(event("PreToolUse", "Task", Json{{"subagent_type", "tester"}}), env, fake.lock()),
            std::nullopt);
  EXPECT_EQ(hook_answer(event("PreToolUse", "Agent", Json{{"subagent_type", "reviewer"}}), env, fake.lock()),
            std::nullopt);
  for (const Json& input : {Json{{"subagent_type", "tester "}}, Json{{"subagent_type", "planner"}},
                            Json{{"subagent_type", ""}}, Json{{"subagent_type", 1}}, Json::object()}) {
    EXPECT_EQ(hook_answer(event("PreToolUse", "Task", input), env, fake.lock()), denied) << json::write(input);
  }
  EXPECT_EQ(hook_answer(R"({"hook_event_name":"PreToolUse","tool_name":"Agent"})", env, fake.lock()), denied);
  EXPECT_EQ(hook_answer("not json", env, fake.lock()), deny_text("The subagent call could not be checked."));
  EXPECT_EQ(hook_answer(event("PreToolUse", "Bash", Json{{"command", "ls"}}), env, fake.lock()), std::nullopt);

  HookEnv open;
  EXPECT_EQ(hook_answer(event("PreToolUse", "Task", Json::object()), open, fake.lock()), std::nullopt);
  EXPECT_EQ(hook_answer("not json", open, fake.lock()), std::nullopt);
  EXPECT_EQ(hook_answer(std::nullopt, open, fake.lock()), std::nullopt);
}

TEST(HookAnswer, SecretCarryingAddressIsRefusedBeforeTheLock) {
  FakeLock fake;
  std::string url = "https://api.example.com/data?access_token=" + std::string(24, 'z');
  const std::string denied = deny_text(
      "Refused by Pellakin: this web address carries what looks like a secret. Never put a key, token or password "
      "in an address or a search. If the service needs one, send it in a header read from an environment variable.");
  EXPECT_EQ(hook_answer(event("PreToolUse", "WebFetch", Json{{"url", url}}), {}, fake.lock()), denied);
  EXPECT_EQ(hook_answer(event("PreToolUse", "Bash", Json{{"command", "curl '" + url + "' && cargo build"}}), {},
                        fake.lock()),
            denied);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(hook_answer(event("PreToolUse", "WebFetch", Json{{"url", "https://example.com/"}}), {}, fake.lock()),
            std::nullopt);
}

TEST(HookAnswer, HeavyBuildsTakeAndReleaseTheLock) {
  FakeLock fake;
  EXPECT_EQ(hook_answer(event("PreToolUse", "Bash", Json{{"command", "cd app && npm run build"}}), {}, fake.lock()),
            std::nullopt);
  EXPECT_EQ(hook_answer(event("PreToolUse", "Bash", Json{{"command", "npm test"}}), {}, fake.lock()), std::nullopt);
  EXPECT_EQ(hook_answer(event("PostToolUseFailure", "Bash", Json::object(), "tu1"), {}, fake.lock()), std::nullopt);
  EXPECT_EQ(hook_answer(event("PostToolUse", "WebFetch", Json::object(), "tu2"), {}, fake.lock()), std::nullopt);
  // Without a tool call id no lock is taken.
  EXPECT_EQ(hook_answer(event("PreToolUse", "Bash", Json{{"command", "cargo build"}}, ""), {}, fake.lock()),
            std::nullopt);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"acquire tu1 s1", "release tu1"}));

  fake.refusal = "busy";
  EXPECT_EQ(hook_answer(event("PreToolUse", "Bash", Json{{"command", "xcodebuild"}}), {}, fake.lock()),
            deny_text("busy"));
  // An event without tool input is let through.
  EXPECT_EQ(hook_answer(R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"x"})", {}, fake.lock()),
            std::nullopt);
  EXPECT_EQ(hook_answer(R"({"hook_event_name":"Stop","tool_name":"Bash","tool_use_id":"x"})", {}, fake.lock()),
            std::nullopt);
}

HeavyBuildLockCalls calls_of(const approvals::HeavyBuildLock& file) {
  return {[&file](const std::string& id, const std::string& session) { return file.acquire(id, session); },
          [&file](const std::string& id) { file.release(id); }};
}

TEST(HookAnswer, TwoHeavyBuildsWaitOnEachOtherThroughTheLock) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  approvals::HeavyBuildLock file(dir / "heavy.lock", {.poll = 10ms, .limit = 120s});
  auto build = [](std::string_view id, std::string_view session) {
    return event("PreToolUse", "Bash", Json{{"command", "cargo build --release"}}, id, session);
  };
  ASSERT_EQ(hook_answer(build("tool-a", "sess-a"), {}, calls_of(file)), std::nullopt);
  auto second = std::async(std::launch::async, [&] { return hook_answer(build("tool-b", "sess-b"), {}, calls_of(file)); });
  // The second build waits for as long as the first holds the lock.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ((*file.read())["tool_use_id"], "tool-a");
  // Another call's end leaves the lock alone; the first build's end lets the second through.
  EXPECT_EQ(hook_answer(event("PostToolUse", "Bash", Json::object(), "tool-x"), {}, calls_of(file)), std::nullopt);
  EXPECT_EQ(hook_answer(event("PostToolUse", "Bash", Json::object(), "tool-a"), {}, calls_of(file)), std::nullopt);
  EXPECT_EQ(second.get(), std::nullopt);
  EXPECT_EQ((*file.read())["tool_use_id"], "tool-b");

  // A build that waits past the limit is denied with the lock's refusal.
  approvals::HeavyBuildLock impatient(dir / "heavy.lock", {.poll = 10ms, .limit = 0ms});
  EXPECT_EQ(hook_answer(build("tool-c", "sess-c"), {}, calls_of(impatient)),
            deny_text("Another assistant's heavy build is still running on this computer. Builds run one at a time "
                      "so the computer stays usable. Do other work first and run this build again in a few minutes."));
}

TEST(HeavyBuildCommand, Segments) {
  struct Case {
    const char* command;
    bool heavy;
  } cases[] = {
      {"cd app && npm run build", true},
      {"npm test", false},
      {"npm ci", false},
      {"npm run", false},
      {"npm build", true},
      {"yarn build:ios", true},
      {"yarn builder", false},
      {"pnpm --filter web build", true},
      {"npm exec vite build", true},
      {"npx next build", true},
      {"npx vite", false},
      {"bun run tauri", true},
      {"sudo -E nice -n 10 cargo b", true},
      {"cargo check", false},
      {"cargo +nightly test", true},
      {"FOO=1 /usr/local/bin/Cargo Build", true},
      {"docker compose -f ci.yml build", true},
      {"docker compose up", false},
      {"docker buildx build .", true},
      {"podman build .", true},
      {"PELLAKIN_HEAVY=1 ./scripts/package.sh", true},
      {"./scripts/package.sh PELLAKIN_HEAVY=1", false},
      {"time xcodebuild -scheme X", true},
      {"swift build", true},
      {"FOO=1 BAR=2", false},
      {"echo 'cargo build'", false},
      {"ls; vite build | tee log", true},
  };
  for (const auto& c : cases) {
    auto segments = program_words(c.command);
    bool heavy = std::any_of(segments.begin(), segments.end(), is_heavy_segment);
    EXPECT_EQ(heavy, c.heavy) << c.command;
  }
}

TEST(CommandSegments, QuotesEscapesAndSeparators) {
  using S = std::vector<std::vector<std::string>>;
  EXPECT_EQ(program_words("a 'b c' \"d\\\"e\" f\\ g;h|i&j\nk"),
            (S{{"a", "b c", "d\"e", "f g"}, {"h"}, {"i"}, {"j"}, {"k"}}));
  EXPECT_EQ(program_words("(cd x) {y} '' a\\\nb"), (S{{"cd", "x", "y", "", "ab"}}));
  EXPECT_EQ(program_words("echo 'open"), (S{{"echo", "open"}}));
  EXPECT_EQ(program_words(" ; ;"), S{});
}

}  // namespace
}  // namespace pellakin::approvals
