// The sign-ins of the agent programs against the scripted fakes (engine/tests/fakes: claude,
// codex and gh), each login on a real pseudo-terminal or pipe.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <tuple>
#include <nlohmann/json.hpp>

#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "engine/src/provider_admin/claude_sign_in.hpp"
#include "engine/src/provider_admin/sign_in_host.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::provider_admin {
namespace {

using namespace std::chrono_literals;
using State = SignInOutcome::State;

class SignInFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = engine.dir() / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"claude", "codex", "gh"}) {
      std::filesystem::create_symlink(std::string(PELLAKIN_FAKES_DIR) + "/fake_" + name, bin / name);
    }
    scenario_path = engine.dir() / "scenario.json";
    log_path = engine.dir() / "fake.log";
    ::setenv("PK_FAKE_SCENARIO", scenario_path.c_str(), 1);
    ::setenv("PK_FAKE_LOG", log_path.c_str(), 1);
    core().child_path.with([&](std::string& p) { p = bin.string() + ":/usr/bin:/bin"; });
    core().user_programs_path = [path = bin.string() + ":/usr/bin:/bin"] { return path; };
    core().claude_program = "claude";
    core().codex_program = "codex";
    scenario(Json::object());
  }
  void TearDown() override {
    end_all_sign_ins(core());
    ::unsetenv("PK_FAKE_SCENARIO");
    ::unsetenv("PK_FAKE_LOG");
  }

  core::Core& core() { return *engine.core(); }
  void scenario(const Json& value) { std::ofstream(scenario_path) << json::write(value); }
  void limits(const std::function<void(core::SignInLimits&)>& f) { core().sign_ins.limits.with(f); }

  std::vector<Json> log() const {
    std::vector<Json> out;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
      if (auto j = json::parse(line)) out.push_back(std::move(*j));
    }
    return out;
  }
  // The pids of the starts whose arguments begin with `words`, in order.
  std::vector<pid_t> starts(const std::vector<std::string>& words) const {
    std::vector<pid_t> pids;
    for (const auto& r : log()) {
      if (!r.contains("args")) continue;
      auto args = r["args"].get<std::vector<std::string>>();
      if (args.size() >= words.size() && std::equal(words.begin(), words.end(), args.begin())) {
        pids.push_back(r["pid"].get<pid_t>());
      }
    }
    return pids;
  }
  // Everything typed on the login's terminal (the last record holds it all).
  std::string typed() const {
    std::string out;
    for (const auto& r : log()) {
      if (r.contains("typed")) out = r["typed"].get<std::string>();
    }
    return out;
  }
  // No process of the group lives (zombies waiting for a reaper do not count).
  static bool group_gone(pid_t group) {
    return testing::eventually([&] { return testing::live_in_group(group) == 0; });
  }

  testing::TestEngine engine;
  std::filesystem::path bin, scenario_path, log_path;
  SignInHost host;
};

// --- claude status and sign-out ----------------------------------------------------------

TEST_F(SignInFakes, ClaudeStatusFromTheProgram) {
  struct Case {
    std::string name;
    Json status;
    bool logged_in;
    std::optional<std::string> method, email, org;
  } cases[] = {
      {"banner first", {{"json", "Checking sign-in state\n{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}\n"}},
       true, "claudeai", std::nullopt, std::nullopt},
      {"text sign-in key", {{"json", R"({"loggedIn":"yes","authenticated":true,"email":"a@b.c"})"}}, true,
       std::nullopt, "a@b.c", std::nullopt},
      {"account address", {{"json", R"({"loggedIn":true,"account":{"emailAddress":"acc@b.c"}})"}}, true,
       std::nullopt, "acc@b.c", std::nullopt},
      {"organisation object", {{"json", R"({"loggedIn":true,"organization":{"name":"Acme"}})"}}, true,
       std::nullopt, std::nullopt, "Acme"},
      {"text form", {{"json", "no json here"}, {"text", "Login method: Anthropic Console\nEmail: c@d.e\n"}}, true,
       "console", "c@d.e", std::nullopt},
      {"not logged in", {{"json", "{}"}, {"text", "Email: c@d.e\nNot Logged In\n"}}, false, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    scenario(Json{{"sign_in", {{"status", c.status}}}});
    auto s = read_claude_auth_status(core());
    EXPECT_TRUE(s.installed) << c.name;
    EXPECT_EQ(s.logged_in, c.logged_in) << c.name;
    EXPECT_EQ(s.method, c.method) << c.name;
    EXPECT_EQ(s.email, c.email) << c.name;
    EXPECT_EQ(s.org, c.org) << c.name;
    EXPECT_EQ(s.flow, "idle") << c.name;
  }
  auto runs = starts({"auth", "status"});
  ASSERT_EQ(runs.size(), 8u);  // the two text-form cases ask twice
  for (const auto& r : log()) {
    if (!r.contains("args")) continue;
    EXPECT_EQ(r["cwd"], core().data_dir.string());
    auto env = r["env"].get<std::vector<std::string>>();
    EXPECT_NE(std::ranges::find(env, "BROWSER"), env.end());
  }
}

TEST_F(SignInFakes, ClaudeStatusHangAndMissingProgram) {
  limits([](core::SignInLimits& l) { l.claude_run = 2s; });
  scenario(Json{{"sign_in", {{"status", {{"hang", true}}}}}});
  auto s = read_claude_auth_status(core());
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.logged_in);
  auto runs = starts({"auth", "status"});
  ASSERT_EQ(runs.size(), 2u);  // the JSON form, then the text form, each killed
  for (pid_t pid : runs) EXPECT_TRUE(group_gone(pid));

  // Signed in, and the logout hangs: the status still shows the account.
  std::ofstream(scenario_path.string() + ".auth") << R"({"method":"claudeai"})";
  scenario(Json{{"sign_in", {{"logout", {{"hang", true}}}}}});
  auto out = claude_auth_logout(core());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Signing out did not finish. Try again.");
  scenario(Json::object());
  auto signed_out = claude_auth_logout(core());
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_FALSE(signed_out->logged_in);

  core().claude_program = "claude-not-here";
  std::size_t before = log().size();
  EXPECT_EQ(read_claude_auth_status(core()), ClaudeAuthStatus{});
  auto gone = claude_auth_logout(core());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->installed);
  EXPECT_EQ(log().size(), before);
}

// What the machine check reads for the service: the one claude status record.
TEST_F(SignInFakes, ClaudeStatusForTheService) {
  using Seen = std::tuple<std::optional<std::string>, std::string, bool, bool>;  // email, flow, installed, in
  auto seen = [](const ClaudeLoginState& s) { return Seen{s.email, s.flow, s.installed, s.logged_in}; };
  struct Case {
    std::string name;
    Json status;
    Seen want;
  } cases[] = {
      {"json form", {{"json", R"({"loggedIn":true,"email":"a@b.c"})"}}, {"a@b.c", "idle", true, true}},
      {"text form", {{"json", "no json"}, {"text", "Email: c@d.e\nLogin method: Claude Max\n"}},
       {"c@d.e", "idle", true, true}},
      {"signed out", {{"json", R"({"loggedIn":false})"}}, {std::nullopt, "idle", true, false}},
  };
  for (const auto& c : cases) {
    scenario(Json{{"sign_in", {{"status", c.status}}}});
    EXPECT_EQ(seen(host.claude_login_state(core())), c.want) << c.name;
  }
  // A sign-in started here and waiting for the user's code.
  scenario(Json::object());
  ASSERT_TRUE(host.start_claude_login(core()));
  EXPECT_EQ(host.claude_login_state(core()).flow, "waiting_for_code");
  host.cancel_claude_login(core());

  core().claude_program = "claude-not-here";
  EXPECT_EQ(host.claude_login_state(core()), ClaudeLoginState{});
  EXPECT_EQ(seen(ClaudeLoginState{}), (Seen{std::nullopt, "idle", false, false}));
}

// --- claude sign-in ----------------------------------------------------------------------

TEST_F(SignInFakes, ClaudeSignInExpiresAndKillsTheLogin) {
  limits([](core::SignInLimits& l) { l.claude_expiry = 300ms; });
  auto url = claude_sign_in_start(core(), "claudeai");
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(url->starts_with("https://claude.ai/oauth/authorize?")) << *url;
  auto login = starts({"auth", "login"});
  ASSERT_EQ(login.size(), 1u);
  EXPECT_TRUE(group_gone(login[0]));
  EXPECT_EQ(claude_sign_in_flow(core()), "idle");
  EXPECT_EQ(claude_sign_in_submit(core(), "right-code").error(), "No sign-in is in progress. Start the sign-in again.");
}

TEST_F(SignInFakes, ClaudeSignInWithoutAnAddress) {
  scenario(Json{{"sign_in", {{"login", {{"no_url", true}, {"exit_early", 0}}}}}});
  auto url = claude_sign_in_start(core(), "console");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "The sign-in could not start. Try again.");
  EXPECT_EQ(claude_sign_in_flow(core()), "idle");
  auto login = starts({"auth", "login", "--console"});
  ASSERT_EQ(login.size(), 1u);
  EXPECT_TRUE(group_gone(login[0]));

  // The address never comes: the start gives up at its limit.
  limits([](core::SignInLimits& l) { l.start_wait = 2s; });
  scenario(Json{{"sign_in", {{"login", {{"no_url", true}}}}}});
  EXPECT_EQ(claude_sign_in_start(core(), "claudeai").error(), "The sign-in could not start. Try again.");
  login = starts({"auth", "login"});
  ASSERT_EQ(login.size(), 2u);
  EXPECT_TRUE(group_gone(login[1]));
}

TEST_F(SignInFakes, ClaudeCodeChecks) {
  // The program takes a code and never answers: the first submit waits out its limit.
  limits([](core::SignInLimits& l) { l.code_outcome = 2s; });
  scenario(Json{{"sign_in", {{"login", {{"wrong", "..."}}}}}});
  ASSERT_TRUE(claude_sign_in_start(core(), "claudeai"));
  EXPECT_EQ(claude_sign_in_submit(core(), std::string(513, 'c')).error(),
            "That code is not valid. Copy it again from the sign-in page.");
  EXPECT_EQ(claude_sign_in_submit(core(), "abc\ndef").error(),
            "That code is not valid. Copy it again from the sign-in page.");
  EXPECT_EQ(claude_sign_in_flow(core()), "waitingForCode");

  // Two at once: one types, the other is turned away.
  auto first = std::async(std::launch::async, [&] { return claude_sign_in_submit(core(), "wrong-one"); });
  ASSERT_TRUE(testing::eventually([&] { return claude_sign_in_flow(core()) != "waitingForCode"; }));
  auto second = claude_sign_in_submit(core(), "wrong-two");
  auto one = first.get();
  std::vector<std::string> errors = {one ? "" : one.error(), second ? "" : second.error()};
  std::ranges::sort(errors);
  EXPECT_EQ(errors, (std::vector<std::string>{"The code is already being checked.",
                                              "The sign-in did not finish in time. Start the sign-in again."}))
      << typed();
  EXPECT_TRUE(group_gone(starts({"auth", "login"}).at(0)));
  EXPECT_EQ(typed(), "wrong-one\r");
}

TEST_F(SignInFakes, ClaudeCancelWhileChecking) {
  // The program takes the code and says nothing more.
  scenario(Json{{"sign_in", {{"login", {{"wrong", "..."}}}}}});
  ASSERT_TRUE(claude_sign_in_start(core(), "claudeai"));
  auto submit = std::async(std::launch::async, [&] { return claude_sign_in_submit(core(), "some-code"); });
  ASSERT_TRUE(testing::eventually([&] { return typed() == "some-code\r"; }));
  EXPECT_EQ(claude_sign_in_flow(core()), "checking");
  end_claude_sign_in(core());
  EXPECT_EQ(submit.get().error(), "The sign-in was stopped. Start the sign-in again.");
  EXPECT_TRUE(group_gone(starts({"auth", "login"}).at(0)));
}

TEST_F(SignInFakes, ClaudeThroughTheHost) {
  EXPECT_EQ(claude_login_state_from_status(ClaudeAuthStatus{"waitingForCode", true, false, {}, {}, {}}).flow,
            "waiting_for_code");
  EXPECT_EQ(claude_login_state_from_status(ClaudeAuthStatus{"checking", true, false, {}, {}, {}}).flow, "checking");
  ASSERT_TRUE(host.start_claude_login(core()));
  EXPECT_EQ(starts({"auth", "login", "--claudeai"}).size(), 1u);
  EXPECT_EQ(host.claude_login_state(core()), (ClaudeLoginState{std::nullopt, "waiting_for_code", true, false}));
  auto state = host.submit_claude_code(core(), "right-code");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (ClaudeLoginState{"claudeai", "idle", true, true, "owner@example.com"}));
  host.cancel_claude_login(core());
  EXPECT_EQ(host.submit_claude_code(core(), "x").error(), "No sign-in is in progress. Start the sign-in again.");
}

// --- gh ----------------------------------------------------------------------------------

SignInOutcome settled(const SignInHost& host, core::Core& core, bool github) {
  SignInOutcome o;
  testing::eventually([&] {
    o = github ? host.github_login_outcome(core) : host.codex_login_outcome(core);
    return o.state != State::none;
  });
  return o;
}

TEST_F(SignInFakes, GithubDeviceSignIn) {
  EXPECT_EQ(host.github_login_outcome(core()).state, State::none);
  auto prompt = host.start_github_login(core());
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ(*prompt, (DeviceCodePrompt{"https://github.com/login/device", "ABCD-1234"}));
  EXPECT_EQ(settled(host, core(), true), (SignInOutcome{State::done, ""}));
  EXPECT_EQ(typed(), "\r");
  auto login = starts({"auth", "login"});
  ASSERT_EQ(login.size(), 1u);
  EXPECT_TRUE(group_gone(login[0]));
  ASSERT_EQ(starts({"auth", "setup-git", "--hostname", "github.com"}).size(), 1u);
  for (const auto& r : log()) {
    if (!r.contains("args") || r["args"][1] != "login") continue;
    EXPECT_EQ(r["args"], Json::parse(R"(["auth","login","--hostname","github.com","--web","--git-protocol","https",)"
                                     R"("--skip-ssh-key"])"));
  }
  // The outcome stays until a new start or a cancel; the account is signed in.
  EXPECT_EQ(host.github_login_outcome(core()).state, State::done);
  EXPECT_EQ(host.github_login_status(core()), (GithubLoginStatus{"octocat", true, true}));
  host.cancel_github_login(core());
  EXPECT_EQ(host.github_login_outcome(core()).state, State::none);
}

TEST_F(SignInFakes, GithubSetupFailures) {
  const SignInOutcome failed{State::failed, "The GitHub sign-in did not finish. Start it again."};
  scenario(Json{{"setup_exit", 1}});
  ASSERT_TRUE(host.start_github_login(core()));
  EXPECT_EQ(settled(host, core(), true), failed);

  limits([](core::SignInLimits& l) { l.setup_git = 2s; });
  scenario(Json{{"setup_hang", true}});
  ASSERT_TRUE(host.start_github_login(core()));
  EXPECT_EQ(settled(host, core(), true), failed);
  auto setup = starts({"auth", "setup-git"});
  ASSERT_EQ(setup.size(), 2u);
  EXPECT_TRUE(group_gone(setup[1]));

  scenario(Json{{"login_exit", 1}});
  ASSERT_TRUE(host.start_github_login(core()));
  EXPECT_EQ(settled(host, core(), true), failed);
  EXPECT_EQ(starts({"auth", "setup-git"}).size(), 2u);
}

TEST_F(SignInFakes, GithubStartsThatFindNoCode) {
  limits([](core::SignInLimits& l) { l.start_wait = 2s; });
  scenario(Json{{"code_line", "! First copy your one-time code: ABC-12345"}});
  EXPECT_EQ(host.start_github_login(core()).error(), "The GitHub sign-in could not start. Try again.");
  EXPECT_TRUE(group_gone(starts({"auth", "login"}).at(0)));
  EXPECT_EQ(host.github_login_outcome(core()).state, State::none);
  EXPECT_EQ(typed(), "");

  // A second start kills the first one's group before its own program starts.
  limits([](core::SignInLimits& l) { l.start_wait = 30s; });
  scenario(Json{{"login_hang", true}});
  ASSERT_TRUE(host.start_github_login(core()));
  ASSERT_TRUE(host.start_github_login(core()));
  auto login = starts({"auth", "login"});
  ASSERT_EQ(login.size(), 3u);
  EXPECT_TRUE(group_gone(login[1]));
  EXPECT_EQ(testing::live_in_group(login[2]), 2);  // the program and its helper

  core().user_programs_path = [] { return std::string("/nonexistent"); };
  EXPECT_EQ(host.start_github_login(core()).error(), "The GitHub CLI (gh) is not installed here.");
  EXPECT_TRUE(group_gone(login[2]));
}

// --- codex -------------------------------------------------------------------------------

TEST_F(SignInFakes, CodexDeviceSignIn) {
  const std::string text =
      "Enter this one-time code (expires in 15 minutes) at the page\n   \x1b[94mwxyz-abcd\x1b[0m abc-12 "
      "\x1b[94mWX12-9QRT\x1b[0m\n";
  scenario(Json{{"sign_in", {{"device", {{"text", text}}}}}});
  auto prompt = host.start_codex_login(core());
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ(*prompt, (DeviceCodePrompt{"https://auth.openai.com/codex/device", "WX12-9QRT"}));
  EXPECT_EQ(settled(host, core(), false), (SignInOutcome{State::done, ""}));
  EXPECT_TRUE(group_gone(starts({"login", "--device-auth"}).at(0)));

  scenario(Json{{"sign_in", {{"device", {{"exit", 1}}}}}});
  auto second = host.start_codex_login(core());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->code, "ABCD-12EF");
  EXPECT_EQ(settled(host, core(), false),
            (SignInOutcome{State::failed, "The Codex sign-in did not finish. Start it again."}));

  limits([](core::SignInLimits& l) { l.codex_expiry = 3s; });
  scenario(Json{{"sign_in", {{"device", {{"hang", true}}}}}});
  ASSERT_TRUE(host.start_codex_login(core()));
  EXPECT_EQ(settled(host, core(), false),
            (SignInOutcome{State::failed, "The Codex sign-in did not finish in time. Start it again."}));
  EXPECT_TRUE(group_gone(starts({"login", "--device-auth"}).at(2)));
}

TEST_F(SignInFakes, CodexStatus) {
  scenario(Json{{"sign_in", {{"status", {{"output", "Logged in using ChatGPT\n"}}}}}});
  EXPECT_EQ(host.codex_login_status(core()), (CodexLoginStatus{"chatgpt", true, true}));
  scenario(Json{{"sign_in", {{"status", {{"output", "Logged in using an API key - sk-...\n"}}}}}});
  EXPECT_EQ(host.codex_login_status(core()), (CodexLoginStatus{"api_key", true, true}));
  scenario(Json{{"sign_in", {{"status", {{"output", "Logged in using ChatGPT\n"}, {"exit", 1}}}}}});
  EXPECT_EQ(host.codex_login_status(core()), (CodexLoginStatus{std::nullopt, true, false}));

  limits([](core::SignInLimits& l) { l.codex_status = 2s; });
  scenario(Json{{"sign_in", {{"status", {{"hang", true}}}}}});
  EXPECT_EQ(host.codex_login_status(core()), (CodexLoginStatus{std::nullopt, true, false}));
  EXPECT_TRUE(group_gone(starts({"login", "status"}).back()));

  core().codex_program = "codex-not-here";
  EXPECT_EQ(host.codex_login_status(core()), CodexLoginStatus{});
  EXPECT_EQ(host.start_codex_login(core()).error(), "The Codex CLI is not installed here.");
}

TEST(DeviceCodes, FoundAfterTheirMarker) {
  EXPECT_EQ(find_github_user_code("! First copy your One-Time Code: \x1b[1mAB12-CD34\x1b[0m\n"), "AB12-CD34");
  EXPECT_EQ(find_github_user_code("one-time code: ABC-12345 ABCD-1234"), std::nullopt);
  EXPECT_EQ(find_github_user_code("one-time code:"), std::nullopt);
  EXPECT_EQ(find_github_user_code("code: ABCD-1234"), std::nullopt);
  EXPECT_EQ(find_codex_user_code("one-time code (expires) abcd-efgh ABCD-1234"), "ABCD-1234");
  EXPECT_EQ(find_codex_user_code("one-time code abcd-efg1"), "abcd-efg1");
  EXPECT_EQ(find_codex_user_code("one-time code ABC-1234 ABCDEFGHI-1234"), std::nullopt);
  EXPECT_EQ(find_codex_user_code("ABCD-1234"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::provider_admin
