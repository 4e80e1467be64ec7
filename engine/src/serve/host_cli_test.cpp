#include "engine/src/serve/host_cli.hpp"

#include <gtest/gtest.h>

#include <map>

#include "engine/testing/db_fixture.hpp"
#include "engine/testing/engine_db_test.hpp"
#include "engine/testing/walled_port_holder.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/usage_reason.hpp"
#include "engine/src/vault/choose_keychain.hpp"

namespace pellakin::serve {
namespace {

using pellakin::testing::scalar;

const std::string kUsage(host_usage_text);

class HostCli : public testing::EngineDbTest {
 protected:
  void SetUp() override {
    EngineDbTest::SetUp();
    if (HasFatalFailure()) return;
    ctx.data_dir = dir.path().string();
    ctx.secrets = std::make_shared<NoSecretStore>();
    ctx.read_stdin = [this](std::size_t max) -> Result<std::string> {
      if (!stdin_text) return fail("closed");
      return stdin_text->substr(0, max);
    };
    ctx.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
  }

  // The outcome's text, or "error: ..." / the usage marker and the line after the usage that says
  // what was wrong, as the runner would tell them apart.
  std::string run(const std::string& word, const std::vector<std::string>& args) {
    auto out = host_cli(db, ctx, word, args);
    if (out) return *out;
    if (out.error().starts_with(kUsage + "\n")) return "<usage> " + out.error().substr(kUsage.size() + 1);
    return "error: " + out.error();
  }

  void add_agent(const std::string& id, const std::string& name, const std::string& access = "edit") {
    ASSERT_TRUE(db.execute("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access)"
                           " VALUES (?1, ?2, 'claude', '/tmp', 0, 'idle', ?3, ?4)",
                           id, name, static_cast<int64_t>(++created), access));
  }

  HostContext ctx;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_text = "";
  int created = 0;
};

TEST_F(HostCli, TheUsageTextAnswersEveryWrongUse) {
  EXPECT_EQ(host_usage_text.size(), 776u);
  EXPECT_FALSE(host_usage_text.ends_with('\n'));
  // After the usage, the line that names the word to change.
  const struct {
    std::string word;
    std::vector<std::string> args;
    std::string why;
  } wrong[] = {
      {"agents", {"x"}, "Unexpected word: x"},
      {"frob", {}, "Unknown action: frob"},
      {"mcp", {}, "mcp needs list, add, remove, attach or detach"},
      {"mcp", {"lst"}, "mcp takes list, add, remove, attach or detach, not: lst"},
      {"mcp", {"list", "x"}, "Unexpected word: x"},
      {"mcp", {"remove"}, "mcp remove needs the server's name"},
      {"mcp", {"attach", "a"}, "mcp attach needs an agent and the server's name"},
      {"mcp", {"detach", "a", "b", "c"}, "Unexpected word: c"},
      {"mcp", {"add", "--url", "https://h"}, "mcp add needs the server's name"},
      {"mcp", {"add", "a", "b", "--url", "https://h"}, "Unexpected word: b"},
      {"mcp", {"add", "n", "--url", "https://h", "--tools"}, "--tools needs a value"},
      {"mcp", {"add", "n", "--url", "https://h", "--tools", "ask", "--tools=allow"}, "--tools is given more than once"},
      {"mcp", {"add", "n", "-u", "https://h"}, "Unknown option: -u"},
      {"mcp", {"add", "n", "-", "--url", "https://h"}, "Unknown option: -"},
      {"mcp", {"add", "n", "--note", "x", "--url", "https://h"}, "Unknown option: --note"},
      {"mcp", {"add", "n", "--bogus=1", "--url", "https://h"}, "Unknown option: --bogus"},
      {"mcp", {"add", "n", "--url", "https://a", "--url", "https://b"}, "--url is given more than once"},
      {"vault", {"set"}, "vault set needs the entry's name"},
      {"vault", {"list", "x"}, "Unexpected word: x"},
      {"vault", {"set", "A", "--port", "1"}, "Unknown option: --port"},
      {"vault", {"attach", "a"}, "vault attach needs an agent and the entry's name"},
      {"automation", {}, "automation needs status, on, off, rotate or agent"},
      {"automation", {"start"}, "automation takes status, on, off, rotate or agent, not: start"},
      {"automation", {"on", "x"}, "Unexpected word: x"},
      {"automation", {"off", "x"}, "Unexpected word: x"},
      {"automation", {"agent", "a"}, "automation agent needs an agent and on or off"},
      {"automation", {"agent", "a", "maybe"}, "automation agent takes on or off, not: maybe"},
  };
  for (const auto& [word, args, why] : wrong) EXPECT_EQ(run(word, args), "<usage> " + why) << word << " " << args.size();
}

TEST_F(HostCli, OptionsTakeBothFormsAndValuesMayStartWithADash) {
  const std::vector<std::string> args = {"name", "--tools=ask", "--arg", "-v", "---arg", "x=y", "--command", "srv"};
  std::vector<std::string_view> allowed = {"tools", "arg", "command"};
  auto parsed = parse_host_args(args, allowed);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->positional, std::vector<std::string>{"name"});
  EXPECT_EQ(parsed->options, (std::vector<std::pair<std::string, std::string>>{
                                 {"tools", "ask"}, {"arg", "-v"}, {"arg", "x=y"}, {"command", "srv"}}));
  EXPECT_EQ(cell_text("a\tb\u0085c\u00e9\n"), "a b c\u00e9 ");
}

TEST_F(HostCli, AgentsListTheirServersVaultEntriesAndAutomation) {
  EXPECT_EQ(run("agents", {}), "No agents.");
  add_agent("a1", "Writer\tOne");
  add_agent("a2", "Coder", "full");
  ASSERT_TRUE(db.exec(
      "INSERT INTO mcp_servers (id, name, kind, command, created_at) VALUES ('s2', 'zeta', 'stdio', 'z', 1),"
      " ('s1', 'Alpha', 'stdio', 'a', 1);"
      "INSERT INTO agent_mcp VALUES ('a1', 's2'), ('a1', 's1');"
      "INSERT INTO vault_entries (name, created_at) VALUES ('GH_TOKEN', 1), ('API_KEY', 1);"
      "INSERT INTO agent_vault VALUES ('a1', 'GH_TOKEN'), ('a1', 'API_KEY');"
      "INSERT INTO settings (key, value) VALUES ('automationAgents', '[\"a2\",\"gone\"]');"));
  EXPECT_EQ(run("agents", {}),
            "ID\tNAME\tPROVIDER\tACCESS\tMCP\tVAULT\tAUTOMATION\n"
            "a1\tWriter One\tclaude\tedit\tAlpha,zeta\tAPI_KEY,GH_TOKEN\toff\n"
            "a2\tCoder\tclaude\tfull\t\t\ton");
}

TEST_F(HostCli, McpServersAreAddedListedGrantedAndRemoved) {
  auto store = vault::choose_keychain_with(dir / "data", {std::string("file"), std::string("a test master key of some length")});
  ASSERT_TRUE(store) << store.error();
  ctx.secrets = *store;
  EXPECT_EQ(run("mcp", {"list"}), "No MCP servers.");
  env = {{"DOCS_TOKEN", "secret-value"}, {"EMPTY", ""}};
  EXPECT_EQ(run("mcp", {"add", "docs", "--url", "https://docs.example/mcp?k=1", "--header-env",
                        "Authorization=DOCS_TOKEN", "--tools", "ask"}),
            "Added docs.");
  // The values go into the secret store; the rows keep only the names.
  const std::string docs = scalar(db, "SELECT id FROM mcp_servers WHERE name = 'docs'");
  EXPECT_EQ(scalar(db, "SELECT headers_json FROM mcp_servers"), R"({"Authorization":""})");
  EXPECT_EQ((*store)->get("mcp." + docs + ".h.Authorization").value(), "secret-value");
  EXPECT_EQ(run("mcp", {"add", "files", "--command", "files-srv", "--arg", "--root", "--arg", "-v", "--env-from",
                        "KEY=DOCS_TOKEN"}),
            "Added files.");
  const std::string files = scalar(db, "SELECT id FROM mcp_servers WHERE name = 'files'");
  EXPECT_EQ(scalar(db, "SELECT args_json || env_json FROM mcp_servers WHERE name = 'files'"), R"(["--root","-v"]{"KEY":""})");
  EXPECT_EQ((*store)->get("mcp." + files + ".e.KEY").value(), "secret-value");
  // The same server in other letter case: updated, and renamed as given; what the update does
  // not name (its tool mode, its headers) is kept.
  EXPECT_EQ(run("mcp", {"add", "DOCS", "--url=https://docs.example/v2"}), "Updated DOCS.");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM mcp_servers"), "2");
  ASSERT_TRUE(db.exec("INSERT INTO mcp_servers (id, name, kind, command, created_at) VALUES ('t', 'odd' || char(9) || 'name', 'stdio', 'o', 1)"));
  EXPECT_EQ(run("mcp", {"list"}),
            "NAME\tKIND\tTARGET\tTOOLS\tHEADERS\tENV\n"
            "DOCS\thttp\thttps://docs.example/v2\task\tAuthorization\t\n"
            "files\tstdio\tfiles-srv\tallow\t\tKEY\n"
            "odd name\tstdio\to\tallow\t\t");
  ASSERT_TRUE(db.exec("UPDATE mcp_servers SET url = 'https://u:p@docs.example/mcp?k=1#f', "
                      "headers_json = '{\"X-Key\":\"v\",\"Authorization\":\"w\"}' WHERE name = 'DOCS'"));
  auto listed = run("mcp", {"list"});
  EXPECT_NE(listed.find("DOCS\thttp\thttps://docs.example/mcp\task\tAuthorization,X-Key\t\n"), std::string::npos)
      << listed;
  EXPECT_EQ(listed.find("secret"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case errors[] = {
      {{"add", "x", "--url", "https://h", "--command", "c"}, "error: Give exactly one of --url and --command"},
      {{"add", "x"}, "error: Give exactly one of --url and --command"},
      {{"add", "x", "--command", "c", "--header-env", "A=B"},
       "error: --header-env goes with --url; --arg and --env-from with --command"},
      {{"add", "x", "--url", "https://h", "--arg", "a"},
       "error: --header-env goes with --url; --arg and --env-from with --command"},
      {{"add", "x", "--url", "https://h", "--header-env", "A"}, "error: Expected NAME=VAR, got: A"},
      {{"add", "x", "--url", "https://h", "--header-env", "=B"}, "error: Expected NAME=VAR, got: =B"},
      {{"add", "x", "--url", "https://h", "--header-env", "A=EMPTY"}, "error: Environment variable EMPTY is not set"},
      {{"add", "x", "--url", "https://h", "--header-env", "A=UNSET"}, "error: Environment variable UNSET is not set"},
      {{"add", "x", "--url", "ftp://h"}, "error: Invalid URL"},
      {{"add", "x", "--url", "https://h", "--tools", "deny"}, "error: Invalid tools mode"},
      {{"remove", " nope "}, "error: Unknown MCP server:  nope \n`pellakin serve mcp list` lists them."},
      {{"attach", "ghost", "docs"}, "error: Unknown agent: ghost\n`pellakin serve agents` lists them."},
  };
  for (const auto& c : errors) EXPECT_EQ(run("mcp", c.args), c.expected) << c.args.at(1);

  add_agent("a1", "Writer");
  EXPECT_EQ(run("mcp", {"attach", "writer", " Docs "}), "Attached DOCS to Writer.");
  EXPECT_EQ(run("mcp", {"attach", "a1", "docs"}), "Attached DOCS to Writer.");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_mcp"), "1");
  EXPECT_EQ(run("mcp", {"detach", "a1", "files"}), "Detached files from Writer.");
  EXPECT_EQ(run("mcp", {"detach", "a1", "docs"}), "Detached DOCS from Writer.");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_mcp"), "0");
  EXPECT_EQ(run("mcp", {"remove", "FILES"}), "Removed files.");
  EXPECT_EQ(scalar(db, "SELECT group_concat(name) FROM mcp_servers WHERE name != 'DOCS'"), "odd\tname");
  EXPECT_EQ((*store)->get("mcp." + files + ".e.KEY").value(), std::nullopt);
  EXPECT_EQ((*store)->get("mcp." + docs + ".h.Authorization").value(), "secret-value");

  // Without a usable store a value never lands in a row: the save is refused, a value-free one is kept.
  ctx.secrets = std::make_shared<core::UnavailableSecretStore>("The keychain file could not be opened");
  EXPECT_EQ(run("mcp", {"add", "keyed", "--command", "k", "--env-from", "KEY=DOCS_TOKEN"}),
            "error: No keychain available: environment and header values are kept in the keychain");
  EXPECT_EQ(run("mcp", {"add", "plain", "--command", "p"}), "Added plain.");
  // An address whose port a live walled run holds: the answer names the run's agent.
  add_agent("a-held", "Mak");
  testing::WalledPortHolder held(ctx.data_dir, "a-held");
  ASSERT_TRUE(held.port != 0 && held.keep());
  EXPECT_EQ(run("mcp", {"add", "local", "--url", fmt::format("http://localhost:{}/mcp", held.port)}),
            fmt::format("Added local.\nPort {} on this computer is held by a sandboxed run of Mak, which started before this "
                        "server was saved: until that run ends, what is sent to this server may reach the run instead.",
                        held.port));
  EXPECT_EQ(scalar(db, "SELECT group_concat(name) FROM mcp_servers WHERE name IN ('keyed', 'plain')"), "plain");
}

TEST_F(HostCli, AgentReferencesAreIdsOrUnambiguousNames) {
  add_agent("x1", "Helper");
  add_agent("x2", "HELPER");
  add_agent("helper", "Other");
  EXPECT_EQ(run("automation", {"agent", "Helper", "on"}), "error: Agent name is ambiguous, use the id: Helper");
  EXPECT_EQ(run("automation", {"agent", "x2", "on"}), "Automation for HELPER: on.");
  // An exact id wins over names.
  EXPECT_EQ(run("automation", {"agent", "helper", "on"}), "Automation for Other: on.");
  EXPECT_EQ(run("automation", {"agent", "Helpe", "off"}), "error: Unknown agent: Helpe\n`pellakin serve agents` lists them.");
}

TEST_F(HostCli, VaultEntriesGoThroughTheFileStore) {
  auto store = vault::choose_keychain_with(dir / "data", {std::string("file"), std::string("a test master key of some length")});
  ASSERT_TRUE(store) << store.error();
  ctx.secrets = *store;
  add_agent("a1", "Writer");

  EXPECT_EQ(run("vault", {"list"}), "No vault entries.");
  stdin_text = "line one\r\n";
  EXPECT_EQ(run("vault", {"set", "GH_TOKEN", "--note", "for\tgit"}), "Stored GH_TOKEN.");
  EXPECT_EQ((*store)->get("GH_TOKEN").value(), "line one");
  stdin_text = "two\n\n";
  EXPECT_EQ(run("vault", {"set", "API_KEY"}), "Stored API_KEY.");
  EXPECT_EQ((*store)->get("API_KEY").value(), "two\n");
  EXPECT_EQ(run("vault", {"list"}), "NAME\tNOTE\nAPI_KEY\t\nGH_TOKEN\tfor git");

  EXPECT_EQ(run("vault", {"attach", "Writer", "GH_TOKEN"}), "Attached GH_TOKEN to Writer.");
  EXPECT_EQ(run("vault", {"attach", "Writer", "MISSING"}), "error: Unknown vault entry: MISSING");
  EXPECT_EQ(run("vault", {"detach", "a1", "API_KEY"}), "Detached API_KEY from Writer.");
  EXPECT_EQ(scalar(db, "SELECT group_concat(name) FROM agent_vault"), "GH_TOKEN");

  struct Case {
    std::optional<std::string> input;
    bool terminal;
    std::string name, expected;
  };
  const Case errors[] = {
      {"v", true, "A_KEY", "error: Stdin is a terminal: pipe the value in"},
      {std::nullopt, false, "A_KEY", "error: Could not read the value from stdin"},
      {std::string("\xff\xfe"), false, "A_KEY", "error: The value is not valid UTF-8"},
      {"v", false, "lower", "error: Invalid vault name"},
      {"\n", false, "A_KEY", "error: Value is required"},
  };
  for (const auto& c : errors) {
    stdin_text = c.input;
    ctx.stdin_is_terminal = c.terminal;
    EXPECT_EQ(run("vault", {"set", c.name}), c.expected) << c.expected;
  }
  ctx.stdin_is_terminal = false;

  EXPECT_EQ(run("vault", {"remove", "GH_TOKEN"}), "Removed GH_TOKEN.");
  EXPECT_EQ((*store)->get("GH_TOKEN").value(), std::nullopt);
  EXPECT_EQ(scalar(db, "SELECT group_concat(name) FROM vault_entries"), "API_KEY");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_vault"), "0");

  // A store that could not be opened stores nothing and removes nothing: the row stays with
  // the secret it names.
  ctx.secrets = std::make_shared<core::UnavailableSecretStore>("The keychain file could not be opened");
  stdin_text = "x";
  EXPECT_EQ(run("vault", {"set", "NEW_KEY"}), "error: No keychain available");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM vault_entries WHERE name = 'NEW_KEY'"), "0");
  EXPECT_EQ(run("vault", {"remove", "API_KEY"}), "error: No keychain available");
  EXPECT_EQ(scalar(db, "SELECT group_concat(name) FROM vault_entries"), "API_KEY");
  EXPECT_EQ((*store)->get("API_KEY").value(), "two\n");
}

TEST_F(HostCli, AutomationIsSwitchedRotatedAndShown) {
  const std::string files = (dir / "automation").string();
  EXPECT_EQ(run("automation", {"status"}),
            "Automation API: off\nPort: chosen at start\nAgents: none\nFiles: " + files);
  for (const char* bad : {"80", "1023", "70000", "12ab", "+2000", ""}) {
    EXPECT_EQ(run("automation", {"on", "--port", bad}), "error: Port must be between 1024 and 65535") << bad;
  }
  EXPECT_EQ(db::read_setting(db, "automationEnabled").value(), std::nullopt);
  EXPECT_EQ(db::read_setting(db, "automationToken").value(), std::nullopt);

  EXPECT_EQ(run("automation", {"on"}),
            "Automation API: on (port chosen at start).\nFiles: " + files + "\nRestart the server to apply.");
  auto token = db::read_setting(db, "automationToken").value();
  ASSERT_TRUE(token);
  EXPECT_EQ(run("automation", {"on", "--port=65535"}),
            "Automation API: on (port 65535).\nFiles: " + files + "\nRestart the server to apply.");
  EXPECT_EQ(db::read_setting(db, "automationToken").value(), token) << "on keeps existing tokens";
  EXPECT_EQ(run("automation", {"on", "--port", "1024"}).substr(0, 31), "Automation API: on (port 1024).");

  add_agent("a1", "Writer");
  add_agent("a2", "Coder");
  EXPECT_EQ(run("automation", {"agent", "Coder", "on"}), "Automation for Coder: on.");
  EXPECT_EQ(run("automation", {"agent", "a1", "on"}), "Automation for Writer: on.");
  EXPECT_EQ(run("automation", {"status"}),
            "Automation API: on\nPort: 1024\nAgents: Writer, Coder\nFiles: " + files);
  EXPECT_EQ(run("automation", {"rotate"}), "Tokens rotated.\nFiles: " + files + "\nRestart the server to apply.");
  EXPECT_NE(db::read_setting(db, "automationToken").value(), token);
  EXPECT_EQ(run("automation", {"off"}), "Automation API: off.\nRestart the server to apply.");
  EXPECT_EQ(run("automation", {"status"}).substr(0, 20), "Automation API: off\n");
}

TEST_F(HostCli, TheOutcomeDecidesOutputAndExitStatus) {
  EXPECT_EQ(print_host_outcome(std::string("ok"), host_usage_text), 0);
  EXPECT_EQ(print_host_outcome(fail(kUsage), host_usage_text), 2);
  EXPECT_EQ(print_host_outcome(rt::usage_refusal(host_usage_text, "Unexpected word: x"), host_usage_text), 2);
  // Only the whole text, or it and one line after it, counts as the usage text.
  EXPECT_EQ(print_host_outcome(fail(kUsage + "x"), host_usage_text), 1);
  EXPECT_EQ(print_host_outcome(fail(kUsage + "\n"), host_usage_text), 1);
  EXPECT_EQ(print_host_outcome(fail(kUsage + "\nx\ny"), host_usage_text), 1);
  EXPECT_EQ(print_host_outcome(fail("boom"), host_usage_text), 1);
  NoSecretStore none;
  EXPECT_EQ(none.get("X").value(), std::nullopt);
  EXPECT_EQ(none.set("X", "v").error(), "No keychain available");
  EXPECT_EQ(none.remove("X").error(), "No keychain available");
  EXPECT_EQ(none.status().backend, "none");
}

}  // namespace
}  // namespace pellakin::serve
