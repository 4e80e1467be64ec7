#include "desktop/src/runner/engine_protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/runner/engine_env.hpp"
#include "desktop/src/runner/secret_redaction.hpp"

namespace pellakin::desktop::runner {
namespace {

RunnerStatus status_of(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  auto status = read_runner_status(*parsed);
  EXPECT_TRUE(status) << text;
  return status.value_or(RunnerStatus{});
}

TEST(EngineLines, StatusLinesAreReadWithTheirFallbacks) {
  EXPECT_FALSE(read_runner_status(*json::parse(R"({"type":"status","state":7})")));
  EXPECT_EQ(status_of(R"({"type":"status","state":"paused"})").state, EngineState::Other);
  EXPECT_EQ(status_of(R"({"state":"online","computer_access":"Full"})").computer_access, ComputerAccess::Protected);
  EXPECT_EQ(status_of(R"({"state":"online","computer_access":"full"})").computer_access, ComputerAccess::Full);
  EXPECT_EQ(status_of(R"({"state":"online","dev_folder":"/Users/x/site/"})").dev_folder, DevFolderName{"site"});
  EXPECT_EQ(status_of(R"({"state":"online","dev_folder":null})").dev_folder, DevFolderName{NoDevFolder{}});
  EXPECT_EQ(status_of(R"({"state":"online"})").dev_folder, DevFolderName{DevFolderNotReported{}});
  auto s = status_of(
      R"({"state":"online","message":"  two\u0007 words\n ","running":3,"agents":-1,
          "claude":{"installed":true,"version":"2.1"},"computer_use_missing":["helper","accessibility","x"],
          "computer_active":{"actions":4}})");
  EXPECT_EQ(s.message, "two words");
  EXPECT_EQ(s.running, 3u);
  EXPECT_EQ(s.agents, 0u);
  ASSERT_TRUE(s.claude);
  EXPECT_TRUE(s.claude->installed);
  EXPECT_FALSE(s.claude->signed_in);
  EXPECT_EQ(s.computer_use_missing, (std::vector{MissingPermission::Accessibility, MissingPermission::Helper}));
  ASSERT_TRUE(s.computer_active);
  EXPECT_EQ(s.computer_active->agent, "An assistant");
  EXPECT_EQ(s.computer_active->actions, 4u);
  // A broken Dev folder entry is skipped, the others kept.
  auto folders = status_of(R"({"state":"online","dev_folders":[{"id":"a1","deploy_command":null,"name":"One"},
      {"id":"a-b","deploy_command":null},{"id":"b2","deploy_command":["npm","run"]},{"id":"c3"}]})");
  ASSERT_TRUE(folders.dev_folders);
  ASSERT_EQ(folders.dev_folders->size(), 2u);
  EXPECT_EQ((*folders.dev_folders)[0].name, "One");
  EXPECT_EQ((*folders.dev_folders)[1].deploy_command, (std::vector<std::string>{"npm", "run"}));
}

TEST(EngineLines, DeployGithubAndSiteFieldsAreRead) {
  auto s = status_of(R"({"state":"online",
      "allowed_domains":[" Example.COM ","example.com","127.0.0.1","a b",5,"*.docs.example.org"],
      "dev_folders":[{"id":"a1","deploy_command":["/bin/d"],"deploy_env":["TOKEN","", 3],"deploy_protect":["/x"," "]},
                     {"id":"b2","deploy_command":null,"deploy_env":null}],
      "deploy_ended":[{"outcome":"timed out","at_ms":5},{"outcome":"green","at_ms":-1},{"outcome":"blue","at_ms":6},
                      {"outcome":"red","at_ms":7,"folder":" site "}],
      "github_sign_in":{"available":true,"code":"AB-12","user":"octo","url":"https://github.com/login/device"}})");
  EXPECT_EQ(s.allowed_domains, (std::vector<std::string>{"example.com", "*.docs.example.org"}));
  ASSERT_TRUE(s.dev_folders);
  ASSERT_EQ(s.dev_folders->size(), 2u);
  EXPECT_EQ((*s.dev_folders)[0].deploy_env, (std::vector<std::string>{"TOKEN"}));
  EXPECT_EQ((*s.dev_folders)[0].deploy_protect, (std::vector<std::string>{"/x"}));
  EXPECT_FALSE((*s.dev_folders)[1].deploy_env);
  EXPECT_EQ(s.deploy_ended, (std::vector<DeployEnded>{{DeployOutcome::TimedOut, 5, ""}, {DeployOutcome::Red, 7, "site"}}));
  ASSERT_TRUE(s.github_sign_in);
  EXPECT_TRUE(s.github_sign_in->available);
  EXPECT_FALSE(s.github_sign_in->signed_in);
  EXPECT_EQ(s.github_sign_in->code, "AB-12");
  EXPECT_EQ(s.github_sign_in->user, "octo");
  EXPECT_FALSE(status_of(R"({"state":"online","github_sign_in":{"code":"a b"}})").github_sign_in->code);
}

TEST(EngineLines, ConfigurationAndControlLines) {
  EXPECT_EQ(runner_config_line({"mac \"1\"", true, "rt-1", "https://corvessa.example//"}),
            "{\"device_name\":\"mac \\\"1\\\"\",\"keep_awake\":true,\"kind\":\"desktop\",\"protocol\":1,"
            "\"runner_token\":\"rt-1\",\"type\":\"config\",\"url\":\"https://corvessa.example\"}\n");
  EXPECT_EQ(engine_command_line(ControlLine::SetKeepAwakeOff), "{\"keep_awake\":false,\"type\":\"set\"}\n");
  EXPECT_EQ(engine_command_line(ControlLine::Stop), "{\"type\":\"stop\"}\n");
  EXPECT_EQ(clean_engine_text("a\u00a0\u00a0b\tc", 3), "a b");
  EXPECT_EQ(clean_engine_text("\xff ok", 10), "\xef\xbf\xbd ok");
}

TEST(EngineLines, ChildEnvironmentAndPath) {
  std::string path = "PATH=/usr/bin::/opt/homebrew/bin", home = "HOME=/Users/x", other = "SECRET=1",
              bad = "LANG=\xff", display = "DISPLAY=:0";
  char* env[] = {path.data(), home.data(), other.data(), bad.data(), display.data(), nullptr};
  auto out = engine_env_filter(env);
  EXPECT_EQ(out["PATH"], "/usr/bin:/opt/homebrew/bin:/Users/x/.local/bin:/usr/local/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(out.count("SECRET"), 0u);
  EXPECT_EQ(out.count("LANG"), 0u);
  EXPECT_EQ(out["DISPLAY"], ":0");
  std::string relative = "HOME=x";
  char* bare[] = {relative.data(), nullptr};
  EXPECT_EQ(engine_env_filter(bare)["PATH"], "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST(EngineLines, SecretsAreRedacted) {
  EXPECT_EQ(redact_secrets("token rt-9 and rt-9", {"rt-9"}), "token [redacted] and [redacted]");
  EXPECT_EQ(redact_secrets("authorization: bearer abc.def rest", {}), "authorization: bearer [redacted] rest");
  EXPECT_EQ(redact_secrets("nothing here", {"", "zz"}), "nothing here");
}

}  // namespace
}  // namespace pellakin::desktop::runner
