// Signing claude in from the web interface: `pellakin serve`, a paired device calling /rpc, and
// the scripted fake claude on the engine's pseudo-terminal; and the sign-in statuses as the engine stops.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// The pids (each its own group) of the fake's `auth login` starts, in order.
std::vector<pid_t> logins(const ClaudeServe& serve) {
  std::vector<pid_t> out;
  for (const auto& r : serve.fake_log()) {
    if (r.contains("args") && r["args"].size() >= 2 && r["args"][0] == "auth" && r["args"][1] == "login") {
      out.push_back(r["pid"].get<pid_t>());
    }
  }
  return out;
}

std::string typed(const ClaudeServe& serve) {
  std::string out;
  for (const auto& r : serve.fake_log()) {
    if (r.contains("typed")) out = r["typed"].get<std::string>();
  }
  return out;
}

bool group_gone(pid_t group) {
  return eventually([&] { return live_in_group(group) == 0; });
}

std::string error_of(const Json& reply) {
  return reply.is_object() && reply.contains("error") ? reply["error"].get<std::string>() : json::write(reply);
}

TEST(ClaudeSignInE2e, SignsInThroughTheWebInterface) {
  ClaudeServe serve(json::write(Json{{"sign_in", {{"login", {{"code", "c0de-from-the-page"}}}}}}));
  ASSERT_TRUE(serve.ready()) << serve.why();

  EXPECT_EQ(error_of(serve.rpc_reply("claude_auth_start", Json{{"account", "Console"}})),
            "Choose a Claude subscription or an Anthropic Console account.");
  EXPECT_TRUE(logins(serve).empty());

  auto started = serve.rpc("claude_auth_start", Json{{"account", "claudeai"}});
  ASSERT_TRUE(started) << json::write(serve.rpc_reply("claude_auth_status", Json::object()));
  const std::string url = (*started)["url"].get<std::string>();
  // The address as printed between its colour codes; the documentation link before it skipped.
  EXPECT_EQ(url, "https://claude.ai/oauth/authorize?code=true&client_id=fake&response_type=code&state=st4te"
                 "&scope=user%3Ainference");
  ASSERT_EQ(logins(serve).size(), 1u);

  auto status = serve.rpc("claude_auth_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ(json::write(*status),
            R"({"installed":true,"loggedIn":false,"method":null,"email":null,"org":null,"flow":"waitingForCode"})");

  EXPECT_EQ(error_of(serve.rpc_reply("claude_auth_submit", Json{{"code", "   "}})),
            "Paste the code shown on the sign-in page.");
  auto signed_in = serve.rpc("claude_auth_submit", Json{{"code", "  c0de-from-the-page "}});
  ASSERT_TRUE(signed_in) << serve.fake_log_text();
  EXPECT_EQ((*signed_in)["loggedIn"], true);
  EXPECT_EQ((*signed_in)["method"], "claudeai");
  EXPECT_EQ((*signed_in)["flow"], "idle");
  // The program saw the code once and one return.
  EXPECT_EQ(typed(serve), "c0de-from-the-page\r");
  EXPECT_TRUE(group_gone(logins(serve)[0]));
}

TEST(ClaudeSignInE2e, EveryEndingKillsTheLogin) {
  ClaudeServe serve(json::write(Json{{"sign_in", {{"login", {{"code", "right"}}}}}}));
  ASSERT_TRUE(serve.ready()) << serve.why();

  // A wrong code.
  ASSERT_TRUE(serve.rpc("claude_auth_start", Json{{"account", "claudeai"}}));
  EXPECT_EQ(error_of(serve.rpc_reply("claude_auth_submit", Json{{"code", "wrong"}})),
            "That code was not accepted. Start the sign-in again.");
  EXPECT_TRUE(group_gone(logins(serve).at(0)));
  EXPECT_EQ((*serve.rpc("claude_auth_status", Json::object()))["flow"], "idle");

  // A second start kills the first login's group; cancel kills the second's.
  ASSERT_TRUE(serve.rpc("claude_auth_start", Json{{"account", "claudeai"}}));
  ASSERT_TRUE(serve.rpc("claude_auth_start", Json{{"account", "console"}}));
  auto pids = logins(serve);
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(group_gone(pids[1]));
  EXPECT_EQ(live_in_group(pids[2]), 2);  // the program and its helper
  auto cancelled = serve.rpc("claude_auth_cancel", Json::object());
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(group_gone(pids[2]));

  // Shutdown with a sign-in waiting for its code.
  ASSERT_TRUE(serve.rpc("claude_auth_start", Json{{"account", "claudeai"}}));
  pids = logins(serve);
  ASSERT_EQ(pids.size(), 4u);
  EXPECT_EQ(live_in_group(pids[3]), 2);
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  EXPECT_TRUE(group_gone(pids[3]));
}

TEST(ClaudeSignInE2e, SignOut) {
  ClaudeServe serve(json::write(Json{{"sign_in", {{"login", {{"code", "right"}, {"method", "Claude Max Account"}}}}}}));
  ASSERT_TRUE(serve.ready()) << serve.why();
  ASSERT_TRUE(serve.rpc("claude_auth_start", Json{{"account", "claudeai"}}));
  auto in = serve.rpc("claude_auth_submit", Json{{"code", "right"}});
  ASSERT_TRUE(in) << serve.fake_log_text();
  EXPECT_EQ((*in)["method"], "claudeai");
  EXPECT_EQ((*in)["email"], "owner@example.com");
  auto out = serve.rpc("claude_auth_logout", Json::object());
  ASSERT_TRUE(out);
  EXPECT_EQ(json::write(*out),
            R"({"installed":true,"loggedIn":false,"method":null,"email":null,"org":null,"flow":"idle"})");
}

// The sign-in status the app asks for by itself, its program hanging, when the engine stops: the
// program ends with the engine instead of running on without it.
TEST(ClaudeSignInE2e, AStatusAskedAsTheEngineStopsEndsWithIt) {
  ClaudeServe serve(json::write(Json{{"sign_in", {{"status", {{"hang", true}}}}}}));
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::thread asking([&] { (void)serve.rpc_reply("claude_auth_status", Json::object()); });
  pid_t status = 0;
  (void)eventually([&] {
    for (const auto& r : serve.fake_log())
      if (r.contains("args") && r["args"].size() >= 2 && r["args"][0] == "auth" && r["args"][1] == "status")
        status = r["pid"].get<pid_t>();
    return status != 0;
  });
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  asking.join();
  ASSERT_NE(status, 0) << serve.fake_log_text();
  EXPECT_TRUE(group_gone(status)) << "claude auth status runs on after the engine stopped";
}

// The same of the GitHub panel's status: `gh auth status` hanging when the engine stops. gh is
// installed with asdf alone (`asdf set -u gh`): its install is found and run, never the shim.
TEST(GithubStatusE2e, AStatusAskedAsTheEngineStopsEndsWithIt) {
  TempDir home;
  const auto shims = home / ".asdf/shims", install = home / ".asdf/installs/gh/2.60.0/bin";
  const auto shim_ran = home / "shim-ran";
  std::filesystem::create_directories(shims);
  std::filesystem::create_directories(install);
  std::ofstream(shims / "gh") << "#!/bin/sh\ntouch '" << shim_ran.string() << "'\nexit 1\n";
  std::filesystem::permissions(shims / "gh", std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(std::filesystem::path(PELLAKIN_FAKES_DIR) / "fake_gh", install / "gh");
  const char* path = std::getenv("PATH");
  ClaudeServe serve(json::write(Json{{"status_hang", true}}),
                    {{"HOME", home.path().string()},
                     {"PATH", shims.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(serve.ready()) << serve.why();
  std::thread asking([&] { (void)serve.rpc_reply("github_status", Json::object()); });
  pid_t status = 0;
  (void)eventually([&] {
    for (const auto& r : serve.fake_log())
      if (r.contains("args") && r["args"] == Json({"auth", "status"})) status = r["pid"].get<pid_t>();
    return status != 0;
  });
  EXPECT_EQ(serve.stop(SIGTERM), 0);
  asking.join();
  ASSERT_NE(status, 0) << serve.fake_log_text();
  EXPECT_TRUE(group_gone(status)) << "gh auth status runs on after the engine stopped";
  EXPECT_FALSE(std::filesystem::exists(shim_ran)) << "the engine started the shim";
}

}  // namespace
}  // namespace pellakin::e2e
