#include "engine/src/turn/claude/connector_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"

namespace pellakin::turn {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

std::vector<std::string> deny_list(const Json& settings) {
  return settings["permissions"]["deny"].get<std::vector<std::string>>();
}

TEST(ConnectorSettings, HostNames) {
  EXPECT_EQ(normalize_host("  Example.COM "), "example.com");
  EXPECT_EQ(normalize_host("*.Example.com"), "*.example.com");
  for (const std::string& bad : std::vector<std::string>{"localhost", "a.123", "-a.com", "a..com", "", "a-.com", "a_b.com", std::string(250, 'a') + ".com"}) {
    EXPECT_FALSE(normalize_host(bad)) << bad;
  }
  std::vector<Json> hosts;
  for (int i = 0; i < 50; ++i) hosts.emplace_back("h" + std::to_string(i) + ".com");
  hosts.emplace_back("H0.com");
  auto ok = validate_allowed_domains(hosts);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 50u);
  hosts.emplace_back("h50.com");
  EXPECT_EQ(validate_allowed_domains(hosts).error(), "allowed_domains takes at most 50 hosts");
  EXPECT_EQ(validate_allowed_domains({Json(3)}).error(),
            "allowed_domains takes host names like example.com or *.example.com");

  auto list = network_allow_list({"github.com", "extra.dev"});
  EXPECT_EQ(list.size(), 13u);
  EXPECT_EQ(std::count(list.begin(), list.end(), "github.com"), 1);
  EXPECT_EQ(list.back(), "extra.dev");
}

TEST(ConnectorSettings, WorkFolderModesAndClaudesOwnSandbox) {
  ConnectorSettingsInput in;
  in.data = "/D";
  in.workspace = "/D/workspaces/a";
  in.claude_config = "/cc";
  auto deny = deny_list(claude_sandbox_settings(in));
  // Inside the data folder: no workspaces rule. Read rules, then the same for Edit.
  ASSERT_EQ(deny.size(), 26u);
  EXPECT_THAT(std::vector<std::string>(deny.begin(), deny.begin() + 5),
              ElementsAre("Read(~/.claude/**)", "Read(~/.claude.json*)", "Read(~/Library/Keychains/**)", "Read(//cc/**)",
                          "Read(//D/pellakin.sqlite3*)"));
  EXPECT_EQ(deny[13], "Edit(~/.claude/**)");

  in.block_reads_off = true;
  EXPECT_EQ(claude_sandbox_settings(in)["permissions"]["blockReadsOutsideWorkingDirectories"], false);
  in.domains = std::vector<std::string>{"a.com"};
  in.hidden = {"/h/.netrc", "/h/.local/share/app.corvessa.desktop"};
  auto with_sandbox = claude_sandbox_settings(in);
  EXPECT_EQ(with_sandbox["permissions"]["blockReadsOutsideWorkingDirectories"], true);
  const auto& fsys = with_sandbox["sandbox"]["filesystem"];
  EXPECT_EQ(fsys["allowRead"].size(), 1u + 19u + 28u);
  EXPECT_EQ(fsys["allowWrite"].size(), 30u);
  EXPECT_THAT(fsys["denyRead"].get<std::vector<std::string>>(),
              ElementsAre("~/.claude", "~/.claude.json*", "~/Library/Keychains", "/D", "/cc", "/h/.netrc",
                          "/h/.local/share/app.corvessa.desktop"));
  EXPECT_THAT(fsys["allowRead"].get<std::vector<std::string>>(), Not(Contains(::testing::HasSubstr("claude"))));
  // Claude's file tools are kept off them too, as a file and as a folder, whatever the workspace.
  auto tools_deny = deny_list(with_sandbox);
  ASSERT_EQ(tools_deny.size(), 26u + 2 * 4);
  EXPECT_THAT(std::vector<std::string>(tools_deny.begin() + 13, tools_deny.begin() + 18),
              ElementsAre("Read(//h/.netrc)", "Read(//h/.netrc/**)", "Read(//h/.local/share/app.corvessa.desktop)",
                          "Read(//h/.local/share/app.corvessa.desktop/**)", "Edit(~/.claude/**)"));
  EXPECT_EQ(tools_deny.back(), "Edit(//h/.local/share/app.corvessa.desktop/**)");
  // What no run writes is kept from its Edit tool alone: the run still reads it.
  in.held = {"/h/.bashrc", "/h/.local/bin"};
  auto held = deny_list(claude_sandbox_settings(in));
  ASSERT_EQ(held.size(), 26u + 2 * 4 + 2 * 2);
  EXPECT_THAT(std::vector<std::string>(held.end() - 4, held.end()),
              ElementsAre("Edit(//h/.bashrc)", "Edit(//h/.bashrc/**)", "Edit(//h/.local/bin)", "Edit(//h/.local/bin/**)"));
  EXPECT_THAT(held, Not(Contains("Read(//h/.bashrc)")));
  EXPECT_EQ(json::write_sorted(with_sandbox["sandbox"]["network"]),
            R"({"allowLocalBinding":true,"allowedDomains":["a.com"],"strictAllowlist":true})");
}

TEST(ConnectorSettings, HomeAndWholeComputerModes) {
  ConnectorSettingsInput in;
  in.data = "/D";
  in.workspace = "/W";
  in.mode = sandbox::WallMode::open_computer;
  auto home = deny_list(connector_claude_settings(in));
  in.mode = sandbox::WallMode::full_computer;
  auto whole = deny_list(connector_claude_settings(in));
  EXPECT_THAT(home, Contains("Read(~/.ssh/*)"));
  EXPECT_THAT(whole, Not(Contains("Read(~/.ssh/*)")));
  EXPECT_THAT(whole, Not(Contains("Edit(~/.config/gh/**)")));
  EXPECT_THAT(whole, Not(Contains("Read(~/.git-credentials)")));
  EXPECT_THAT(whole, Not(Contains("Read(~/.config/git/credentials)")));
  for (const auto& rule : {"Read(~/Library/Keychains/**)", "Edit(~/Library/Application Support/Google/Chrome*/**)",
                           "Read(~/Library/Containers/*protonpass*/**)", "Read(~/.aws/**)",
                           "Read(~/Library/Application Support/app.corvessa.desktop/**)"}) {
    EXPECT_THAT(whole, Contains(rule));
  }
  EXPECT_THAT(std::vector<std::string>(whole.end() - 2, whole.end()),
              ElementsAre("Bash(security:*)", "Bash(/usr/bin/security:*)"));
  // 13 base rules + "~/.ssh/*", 41 folders, 21 files + 1 chrome + 1 app + 60 password managers, twice, + 2.
  EXPECT_EQ(home.size(), 2u * (13 + 1 + 41 + 21 + 1 + 1 + 60) + 2);
  EXPECT_EQ(whole.size(), home.size() - 2 * 4);
}

TEST(ConnectorSettings, AppFolderDenialsLeaveTheWorkRootsOpen) {
  testing::TempDir dir;
  auto app = dir / "app";
  std::filesystem::create_directories(app / "projects" / "mine");
  std::filesystem::create_directories(app / "projects" / "other");
  std::filesystem::create_directories(app / "cache");
  dir.write("app/state.json", "{}");
  std::string a = app.string();
  EXPECT_THAT(app_folder_denials(a, {a + "/projects/mine"}),
              ElementsAre("/" + a + "/cache/**", "/" + a + "/projects/other/**", "/" + a + "/state.json"));
  EXPECT_THAT(app_folder_denials(a, {"/elsewhere"}), ElementsAre("/" + a + "/**"));
  EXPECT_THAT(app_folder_denials(a, {a}), ElementsAre("/" + a + "/**"));
}

TEST(ConnectorSettings, HookSettingsMergeKeepsTheEnginesMembers) {
  testing::TempDir dir;
  auto file = dir.write("hooks.json", R"({"hooks":{"x":1},"permissions":{"deny":[]}})");
  Json settings = Json::object({{"permissions", Json::object({{"deny", Json::array({"Read(a)"})}})}});
  auto merged = merge_hook_settings(settings, file);
  EXPECT_EQ(json::write_sorted(merged), R"j({"hooks":{"x":1},"permissions":{"deny":["Read(a)"]}})j");
  auto broken = dir.write("broken.json", "[1]");
  EXPECT_EQ(merge_hook_settings(settings, broken), settings);
  EXPECT_EQ(merge_hook_settings(settings, dir / "missing"), settings);
}

}  // namespace
}  // namespace pellakin::turn
