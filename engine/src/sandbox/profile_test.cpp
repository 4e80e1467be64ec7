#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/sandbox/engine_step.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/profile_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include "base/testing/temp_dir.hpp"

namespace pellakin::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string H = "/Users/name";
const std::string D = "/Users/name/Library/Application Support/com.pellakin.app";

SandboxRequest base_request(AgentClass cls) {
  SandboxRequest r;
  r.home = H;
  r.data_folder = D;
  r.desktop_folder = H + "/.local/share/app.corvessa.desktop";
  r.temp_folders = {"/private/tmp", "/private/var/folders"};
  r.roots = {"/Users/name/code/app", "/Users/name/code/app/.git"};
  r.git_folders = {"/Users/name/code/app/.git"};
  r.agent_class = cls;
  return r;
}

// The example requests the golden profiles are made from.
struct Example {
  std::string name;
  SandboxRequest req;
};

std::vector<Example> examples() {
  std::vector<Example> out;
  out.push_back({"standard_local", base_request(AgentClass::Local)});

  SandboxRequest coding = base_request(AgentClass::ConnectorCoding);
  coding.roots.push_back("/Users/name/Projets/l'\xc3\xa9t\xc3\xa9 \"v2\"");
  coding.roots.push_back("/Users/name/work/lib");
  coding.git_folders.push_back("/Users/name/work/main/.git");
  coding.tool_folders = {"/Users/name/.local", "/Users/name/sdk/node-20"};
  coding.claude_config_folder = "/Users/name/.claude-work";
  coding.mcp_config_file = D + "/run/mcp-42.json";
  coding.engine_program = "/Applications/Corvessa.app/Contents/MacOS/pellakin";
  out.push_back({"standard_connector_coding", coding});

  SandboxRequest other = base_request(AgentClass::ConnectorOther);
  other.roots = {"/Users/name/.claude", "/Users/name/notes"};
  other.git_folders = {};
  other.claude_config_folder = "/Users/name/.claude";
  other.engine_program = "/Applications/Corvessa.app/Contents/MacOS/pellakin";
  out.push_back({"standard_connector_other", other});

  SandboxRequest broad = base_request(AgentClass::ConnectorCoding);
  broad.broad = true;
  broad.roots.push_back(D + "/browser-profiles/work");
  broad.roots.push_back("/Users/name/.config/tool");
  broad.roots.push_back("/Volumes/Disk/work/app");
  broad.roots.push_back("/Users/name/" + std::string(200, 'x'));
  broad.temp_folders.push_back("/Users/name/tmp");
  broad.tool_folders = {"/Users/name/.local", "/Users/name/deploy/bin"};
  broad.claude_config_folder = "/Users/name/.claude-work";
  broad.mcp_config_file = D + "/run/mcp-7.json";
  broad.engine_program = "/Applications/Corvessa.app/Contents/MacOS/pellakin";
  out.push_back({"broad", broad});

  SandboxRequest full = broad;
  full.full_access = true;
  out.push_back({"broad_full_access", full});
  return out;
}

std::string params_text(const SandboxProfile& p) {
  std::string out;
  for (const auto& param : p.params) out += param.name + "=" + param.value + "\n";
  return out;
}

std::string golden(const std::string& file) {
  std::ifstream in(std::string(SANDBOX_TESTDATA) + "/" + file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// PELLAKIN_WRITE_GOLDEN=1 rewrites the golden files from the code (review the diff!).
TEST(SandboxProfile, ExampleRequestsMatchTheGoldenProfiles) {
  bool write = std::getenv("PELLAKIN_WRITE_GOLDEN") != nullptr;
  for (const auto& ex : examples()) {
    SandboxProfile p = build_sandbox_profile(ex.req);
    if (write) {
      std::ofstream(std::string(SANDBOX_TESTDATA) + "/" + ex.name + ".sb", std::ios::binary) << p.text;
      std::ofstream(std::string(SANDBOX_TESTDATA) + "/" + ex.name + ".params", std::ios::binary) << params_text(p);
      continue;
    }
    EXPECT_EQ(p.text, golden(ex.name + ".sb")) << ex.name;
    EXPECT_EQ(params_text(p), golden(ex.name + ".params")) << ex.name;
  }
}

// The golden files come from the code itself; this builds the write rules of a local agent's
// profile from the published name lists instead, so a wrong or missing name, class or order
// in the code shows here.
TEST(SandboxProfile, ALocalAgentsWriteRulesFollowTheNameLists) {
  const std::vector<std::string> caches = {".claude", "Library/Caches", ".cache", ".local/state", ".local/share/claude",
                                           ".npm", ".cargo/registry", ".cargo/git", "Library/pnpm/store",
                                           ".local/share/pnpm/store", ".pnpm-store", ".bun/install/cache", ".yarn/berry",
                                           "go/pkg/mod", ".gradle/caches", ".m2/repository"};
  const std::vector<std::string> writable_files = {".claude.json", ".cargo/.package-cache", ".cargo/.global-cache"};
  const std::vector<std::string> protected_folders = {
      ".ssh",           ".aws",       ".gnupg",           "Library/Keychains",  ".config/git",
      ".config/fish",   ".config/autostart", ".config/systemd", ".config/environment.d", "Library/LaunchAgents",
      ".local/bin",     ".local/share/pnpm", "Library/pnpm",     ".yarn/bin",         ".local/lib",
      ".local/share/systemd", ".local/share/dbus-1", ".local/share/applications", ".bashrc.d", ".vim",
      ".config/nvim",   ".local/share/nvim", ".config/pip",      ".pip",              ".config/mise",
      ".mise"};
  // Caches inside protected folders, writable again after them.
  const std::vector<std::string> program_caches = {".local/share/pnpm/store", "Library/pnpm/store"};
  const std::vector<std::string> protected_files = {
      ".zshrc", ".zshenv", ".zprofile", ".zlogin", ".zlogout", ".bashrc", ".bash_profile", ".bash_login",
      ".bash_logout", ".profile", ".config/fish/config.fish", ".gitconfig", ".npmrc", ".bash_aliases",
      ".bash_completion", ".pam_environment", ".xsessionrc", ".xprofile", ".xsession", ".xinitrc", ".vimrc",
      ".cargo/config.toml", ".cargo/config", ".tool-versions", ".mise.toml", "mise.toml", ".mise.local.toml",
      "mise.local.toml", ".config/mise.toml", ".config/mise.local.toml", "mise/config.toml", "mise/config.local.toml"};
  const std::vector<std::string> engine_files = {"pellakin.sqlite3", "vault.sqlite3", "keychain.", "automation/",
                                                 "ipc.sock", "owner.sock"};

  // The home as the agent's own layer (all of it writable, in the layer), and a home that lies in
  // a root, whose caches are the class's list.
  SandboxRequest in_root = base_request(AgentClass::Local);
  in_root.roots.push_back(H);
  for (const SandboxRequest& req : {base_request(AgentClass::Local), in_root}) {
    const bool layered = home_layered(req);
    std::vector<std::string> params;
    auto filters = [&](const char* kind, const std::vector<std::string>& paths) {
      std::string out;
      for (const auto& path : paths) {
        out += std::string(" (") + kind + " (param \"P" + std::to_string(params.size()) + "\"))";
        params.push_back(path);
      }
      return out;
    };
    auto under = [](const std::string& folder, const std::vector<std::string>& names) {
      std::vector<std::string> out;
      for (const auto& n : names) out.push_back(folder + "/" + n);
      return out;
    };
    std::vector<std::string> first = {"/dev"};
    first.insert(first.end(), req.temp_folders.begin(), req.temp_folders.end());
    if (layered) {
      first.push_back(H);
    } else {
      for (const auto& c : under(H, caches)) first.push_back(c);
    }
    std::vector<std::string> roots = req.roots;
    std::string expected = "(version 1)\n(allow default)\n(deny file-write*)\n";
    expected += "(allow file-write*" + filters("subpath", first);
    if (!layered) expected += filters("prefix", under(H, writable_files));
    expected += ")\n";
    expected += "(deny file-write*" +
                filters("subpath", {D, req.desktop_folder, H + "/Library/Application Support/app.corvessa.desktop"}) +
                ")\n";
    expected += "(allow file-write*" + filters("subpath", roots) + ")\n";
    expected += "(deny file-write*" + filters("subpath", under(H, protected_folders));
    expected += filters("literal", under(H, protected_files));
    expected += filters("prefix", under(D, engine_files)) + ")\n";
    expected += "(allow file-write*" + filters("subpath", under(H, program_caches)) + ")\n";

    SandboxProfile p = build_sandbox_profile(req);
    EXPECT_EQ(p.text.substr(0, expected.size()), expected) << layered;
    ASSERT_GE(p.params.size(), params.size());
    for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ(p.params[i].value, params[i]) << "P" << i;
  }
}

TEST(SandboxProfile, ParametersAreNumberedInTextOrderAndNoPathStandsInTheText) {
  for (const auto& ex : examples()) {
    SandboxProfile p = build_sandbox_profile(ex.req);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < p.params.size(); ++i) {
      EXPECT_EQ(p.params[i].name, "P" + std::to_string(i));
      auto at = p.text.find("(param \"P" + std::to_string(i) + "\")", pos);
      ASSERT_NE(at, std::string::npos) << ex.name << " P" << i;
      pos = at;
    }
    EXPECT_THAT(p.text, Not(HasSubstr("/Users/"))) << ex.name;
    EXPECT_TRUE(p.text.ends_with("\n"));
  }
}

TEST(SandboxProfile, LocalAgentsReadEverythingButSecretsAndTheDataFolderAndKeepRepositoryHooks) {
  SandboxRequest r = base_request(AgentClass::Local);
  SandboxProfile p = build_sandbox_profile(r);
  EXPECT_TRUE(p.text.starts_with("(version 1)\n(allow default)\n(deny file-write*)\n"));
  // Of the data folder only the launch files and attachments are read (the database, tokens and
  // the run folder stay hidden).
  // Whether `head` followed by a parameter holding `value` stands in the text.
  auto names = [&](const std::string& head, const std::string& value) {
    for (const auto& param : p.params) {
      if (param.value == value && p.text.find(head + "(param \"" + param.name + "\")") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(names("(deny file-read-data (subpath ", D));
  EXPECT_TRUE(names("(allow file-read-data (subpath ", D + "/launch"));
  for (const auto& param : p.params) EXPECT_NE(param.value, D + "/run");
  // Its own MCP configuration alone is read in the run folder.
  r.mcp_config_file = D + "/run/mcp-1.json";
  p = build_sandbox_profile(r);
  EXPECT_TRUE(names("(allow file-read* file-read-data (literal ", D + "/run/mcp-1.json"));
  EXPECT_THAT(p.text, HasSubstr("(deny file-read* (require-all"));
  EXPECT_THAT(p.text, Not(HasSubstr("lsopen")));
}

// Every profile holds every name of the one table of the home's protected names.
// Whether a rule of `p` refusing writes names `value` by a filter of `kind`.
bool write_denied(const SandboxProfile& p, const std::string& kind, const std::string& value) {
  for (const auto& param : p.params) {
    if (param.value != value) continue;
    const std::string filter = "(" + kind + " (param \"" + param.name + "\"))";
    auto at = p.text.find(filter);
    if (at == std::string::npos) continue;
    auto line = p.text.rfind('\n', at);
    if (p.text.compare(line + 1, 17, "(deny file-write*") == 0) return true;
  }
  return false;
}

TEST(SandboxProfile, EveryProfileHoldsEveryNameOfTheProtectedTable) {
  for (const auto& ex : examples()) {
    SandboxProfile p = build_sandbox_profile(ex.req);
    auto denied = [&](const std::string& kind, const std::string& value) { return write_denied(p, kind, value); };
    for (auto name : kProtectedFolders) EXPECT_TRUE(denied("subpath", H + "/" + std::string(name))) << ex.name << " " << name;
    for (auto name : kProtectedFiles) EXPECT_TRUE(denied("literal", H + "/" + std::string(name))) << ex.name << " " << name;
    for (auto name : kClaudeConfigFolders)
      EXPECT_TRUE(denied("subpath", H + "/.claude/" + std::string(name))) << ex.name << " " << name;
    // keybindings.json is held where it exists (a missing one runs nothing).
    for (auto name : {"settings.json", "settings.local.json", "CLAUDE.md"})
      EXPECT_TRUE(denied("literal", H + "/.claude/" + std::string(name))) << ex.name << " " << name;
  }
}

// Where XDG_CONFIG_HOME moves the configuration folder (into a root here), the names under
// ".config" are held there as well as in the home.
TEST(SandboxProfile, AMovedConfigFolderHoldsTheNamesUnderConfigThereToo) {
  const std::string moved = H + "/dotfiles/config";
  for (const auto& ex : examples()) {
    SandboxRequest req = ex.req;
    req.roots.push_back(H + "/dotfiles");
    req.config_folder = moved;
    SandboxProfile p = build_sandbox_profile(req);
    std::size_t under_config = 0;
    for (auto [names, kind] : {std::pair{std::vector<std::string_view>(kProtectedFolders.begin(), kProtectedFolders.end()), "subpath"},
                               std::pair{std::vector<std::string_view>(kProtectedFiles.begin(), kProtectedFiles.end()), "literal"}})
      for (std::string_view name : names) {
        EXPECT_TRUE(write_denied(p, kind, H + "/" + std::string(name))) << ex.name << " " << name;
        if (!name.starts_with(".config/")) continue;
        ++under_config;
        EXPECT_TRUE(write_denied(p, kind, moved + "/" + std::string(name.substr(8)))) << ex.name << " " << name;
      }
    EXPECT_GE(under_config, 5u);
  }
}

// The engine's own step holds a protected name only where it may write it or is shown it again
// (its own /tmp shows only what the rules name): elsewhere every path is read-only to it already.
TEST(SandboxProfile, TheEngineStepHoldsProtectedNamesOnlyNearWhatItWrites) {
  auto held = [](const SandboxProfile& p, const std::string& kind, const std::string& value) {
    for (const auto& param : p.params) {
      if (param.value != value) continue;
      const auto at = p.text.find("(" + kind + " (param \"" + param.name + "\"))");
      if (at != std::string::npos && p.text.compare(p.text.rfind('\n', at) + 1, 17, "(deny file-write*") == 0) return true;
    }
    return false;
  };
  struct Case {
    std::string where;
    std::function<void(SandboxRequest&, std::vector<std::string>&)> change;
    std::vector<std::tuple<std::string, std::string, bool>> names;  // kind, path, held
  };
  const std::vector<Case> cases = {
      {"a workspace beside the home's names", [](SandboxRequest&, std::vector<std::string>&) {},
       {{"literal", H + "/.bashrc", false},
        {"subpath", H + "/.ssh", false},
        {"literal", H + "/.claude/settings.json", false},
        {"subpath", D, false},
        {"prefix", D + "/pellakin.sqlite3", false}}},
      {"the home as the workspace", [](SandboxRequest& r, std::vector<std::string>&) { r.roots = {H}; },
       {{"literal", H + "/.bashrc", true},
        {"subpath", H + "/.ssh", true},
        {"literal", H + "/.claude/settings.json", true},
        {"subpath", D, true},
        {"prefix", D + "/pellakin.sqlite3", true}}},
      {"a root and a grant in protected folders",
       [](SandboxRequest& r, std::vector<std::string>& grants) {
         r.roots.push_back(H + "/.local/bin/tool");
         grants.push_back(H + "/.gnupg");
       },
       {{"subpath", H + "/.local/bin", true}, {"subpath", H + "/.gnupg", true}, {"literal", H + "/.bashrc", false}}},
      {"a worktree in the data folder", [](SandboxRequest& r, std::vector<std::string>&) { r.roots.push_back(D + "/worktrees/a"); },
       {{"subpath", D, true}, {"prefix", D + "/pellakin.sqlite3", false}}},
      {"a home in /tmp",
       [](SandboxRequest& r, std::vector<std::string>&) {
         r.home = "/tmp/pk-home";
         r.data_folder = "/tmp/pk-home/.local/share/pellakin";
       },
       {{"literal", "/tmp/pk-home/.bashrc", true}, {"subpath", "/tmp/pk-home/.ssh", true}}},
  };
  for (const auto& c : cases) {
    SandboxRequest r = base_request(AgentClass::Local);
    std::vector<std::string> grants;
    c.change(r, grants);
    const SandboxProfile p = engine_step_profile(r, grants);
    for (const auto& [kind, path, expected] : c.names) EXPECT_EQ(held(p, kind, path), expected) << c.where << ": " << path;
  }
}

// Every profile covers the data folder from the one answer: hidden and read-only, the engine's
// files never written, the sockets a run may use reachable and the others refused last. Walls
// without the engine's reach (a hook's) reach no socket of the engine's and read nothing there.
TEST(SandboxProfile, EveryProfileCoversTheDataFolderAndItsSocketsAlike) {
  for (auto [ex, reach] : [] {
         std::vector<std::pair<Example, bool>> all;
         for (auto reach : {true, false})
           for (auto ex : examples()) {
             ex.req.agent_id = "a1";
             ex.req.engine_reach = reach;
             all.emplace_back(std::move(ex), reach);
           }
         return all;
       }()) {
    SCOPED_TRACE(reach ? "with the engine's reach" : "without the engine's reach");
    SandboxProfile p = build_sandbox_profile(ex.req);
    // The first line (from `from`) that starts with `head` and names `value` as a `kind` filter.
    auto line_of = [&](const std::string& head, const std::string& kind, const std::string& value, std::size_t from = 0) {
      for (const auto& param : p.params) {
        if (param.value != value) continue;
        const std::string filter = "(" + kind + " (param \"" + param.name + "\"))";
        for (auto at = p.text.find(filter, from); at != std::string::npos; at = p.text.find(filter, at + 1)) {
          auto line = p.text.rfind('\n', at) + 1;
          if (p.text.compare(line, head.size(), head) == 0) return line;
        }
      }
      return std::string::npos;
    };
    EXPECT_NE(line_of("(deny file-write*", "subpath", D), std::string::npos) << ex.name;
    EXPECT_NE(line_of("(deny file-read-data", "subpath", D), std::string::npos) << ex.name;
    // The desktop's own folder, where Linux and macOS keep it, is hidden as the data folder is.
    for (const auto& desktop : {ex.req.desktop_folder, H + "/Library/Application Support/app.corvessa.desktop"}) {
      EXPECT_NE(line_of("(deny file-write*", "subpath", desktop), std::string::npos) << ex.name << " " << desktop;
      EXPECT_NE(line_of("(deny file-read-data", "subpath", desktop), std::string::npos) << ex.name << " " << desktop;
    }
    for (auto name : kEngineFiles) EXPECT_NE(line_of("(deny file-write*", "prefix", D + "/" + std::string(name)), std::string::npos) << ex.name;
    for (const auto& socket : kEngineSockets) {
      const std::string path = D + "/" + std::string(socket.name);
      EXPECT_NE(line_of("(deny file-write*", "prefix", path), std::string::npos) << ex.name << " " << path;
      if (socket.run_may_connect && reach) {
        EXPECT_NE(line_of("(allow network-outbound", "literal", path), std::string::npos) << ex.name << " " << path;
        continue;
      }
      auto refused = line_of("(deny network-outbound", "literal", path);
      ASSERT_NE(refused, std::string::npos) << ex.name << " " << path;
      EXPECT_EQ(p.text.find("network-outbound", p.text.find('\n', refused)), std::string::npos) << ex.name << ": not the last";
      EXPECT_EQ(line_of("(allow network-outbound", "literal", path), std::string::npos) << ex.name << " " << path;
    }
    if (reach) continue;
    for (const auto& shown : {D + "/launch", D + "/attachments/a1"})
      EXPECT_EQ(line_of("(allow file-read-data", "subpath", shown), std::string::npos) << ex.name << " " << shown;
  }
}

TEST(SandboxProfile, EmptyFilterListsWriteNoRule) {
  SandboxRequest r = base_request(AgentClass::ConnectorOther);
  SandboxProfile p = build_sandbox_profile(r);
  // Without C and K the literal list of the read rule holds only ".gitconfig"; without M no
  // allow rule names the MCP file.
  EXPECT_THAT(p.text, Not(HasSubstr("(allow file-read* file-read-data")));
  auto at = p.text.find("(allow file-read-data");
  ASSERT_NE(at, std::string::npos);
  std::string line = p.text.substr(at, p.text.find('\n', at) - at);
  int literals = 0;
  for (auto pos = line.find("(literal"); pos != std::string::npos; pos = line.find("(literal", pos + 1)) ++literals;
  EXPECT_EQ(literals, 1);
}

// The paths the profile's rule against making names lists, in its order (none without the rule).
std::vector<std::string> made_by_none(const SandboxProfile& p) {
  std::vector<std::string> listed;
  const auto at = p.text.find("(deny file-write-create");
  if (at == std::string::npos) return listed;
  const std::string line = p.text.substr(at, p.text.find('\n', at) - at);
  for (const auto& param : p.params)
    if (line.find("(param \"" + param.name + "\")") != std::string::npos) listed.push_back(param.value);
  return listed;
}

// Another checkout's operation state as it is: a file, a folder and a link (git reads through it)
// are held, a missing name is made by no run, nor a link's own name anew (the walls hold it by
// name: removed, it would let a run plant a file there), and a name below a file is neither.
TEST(SandboxProfile, AnotherCheckoutsOperationStateIsHeldWhateverItIs) {
  testing::TempDir t;
  const std::string git = t.path().string();
  std::ofstream(git + "/MERGE_HEAD") << "0123\n";
  std::filesystem::create_directories(git + "/rebase-merge");
  std::filesystem::create_symlink(git + "/MERGE_HEAD", git + "/CHERRY_PICK_HEAD");
  std::filesystem::create_symlink(git + "/gone", git + "/REVERT_HEAD");
  SandboxRequest r = base_request(AgentClass::Local);
  for (const char* name : {"MERGE_HEAD", "rebase-merge", "CHERRY_PICK_HEAD", "REVERT_HEAD", "BISECT_LOG", "MERGE_HEAD/x"})
    r.other_checkout_operations.push_back(git + "/" + name);
  const OperationStateFound found = find_operation_state(r);
  EXPECT_EQ(found.there, (std::vector<std::string>{git + "/MERGE_HEAD", git + "/rebase-merge", git + "/CHERRY_PICK_HEAD",
                                                   git + "/REVERT_HEAD"}));
  EXPECT_EQ(found.missing, (std::vector<std::string>{git + "/BISECT_LOG"}));
  EXPECT_THAT(made_by_none(build_sandbox_profile(r)),
              ::testing::UnorderedElementsAre(git + "/BISECT_LOG", git + "/CHERRY_PICK_HEAD", git + "/REVERT_HEAD"));
}

// A program folder of a root that is missing is made by no run, by its name alone; one that is
// there is held as a folder.
TEST(SandboxProfile, AMissingProgramFolderIsMadeByNoRun) {
  testing::TempDir t;
  const std::string ws = t.path().string();
  std::filesystem::create_directories(ws + "/bin");
  SandboxRequest r = base_request(AgentClass::ConnectorCoding);
  r.program_folders = {ws + "/bin", ws + "/tools/bin"};
  EXPECT_EQ(made_by_none(build_sandbox_profile(r)), (std::vector<std::string>{ws + "/tools/bin"}));
}

TEST(SandboxProfile, ConnectorOtherWritesOnlyClaudeFoldersAndItsFile) {
  SandboxRequest r = base_request(AgentClass::ConnectorOther);
  SandboxProfile p = build_sandbox_profile(r);
  auto first_line_end = p.text.find('\n', 47);
  std::string step2 = p.text.substr(47, first_line_end - 47);
  int subpaths = 0, prefixes = 0;
  for (auto pos = step2.find("(subpath"); pos != std::string::npos; pos = step2.find("(subpath", pos + 1)) ++subpaths;
  for (auto pos = step2.find("(prefix"); pos != std::string::npos; pos = step2.find("(prefix", pos + 1)) ++prefixes;
  EXPECT_EQ(subpaths, 1 + 2 + 4);  // /dev, the two temporary folders, the four claude folders
  EXPECT_EQ(prefixes, 1);
  EXPECT_EQ(p.params.back().value.find(".cargo"), std::string::npos);
  for (const auto& param : p.params) EXPECT_NE(param.value, H + "/.cargo/.package-cache");
}

TEST(SandboxProfile, RepeatedReadableFoldersAppearOnce) {
  SandboxRequest r = base_request(AgentClass::ConnectorOther);
  r.roots = {H + "/.claude"};
  r.git_folders = {};
  r.claude_config_folder = H + "/.claude";
  SandboxProfile p = build_sandbox_profile(r);
  auto at = p.text.find("(allow file-read-data");
  std::string line = p.text.substr(at, p.text.find('\n', at) - at);
  int claude = 0;
  for (const auto& param : p.params) {
    if (param.value == H + "/.claude" && line.find("(param \"" + param.name + "\")") != std::string::npos) ++claude;
  }
  EXPECT_EQ(claude, 1);
}

TEST(SandboxProfile, ProjectFolderNamesFollowClaudesRule) {
  struct Case {
    std::string path;
    std::string name;
    bool cut;
  } cases[] = {
      {"/Users/name/my app", "-Users-name-my-app", false},
      {"/Users/name/\xc3\xa9t\xc3\xa9", "-Users-name--t-", false},  // a BMP character: one dash
      {"/Users/name/\xf0\x9f\x98\x80", "-Users-name---", false},    // outside the BMP: two dashes
  };
  for (const auto& c : cases) {
    auto [name, cut] = claude_project_folder_name(c.path);
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(cut, c.cut);
  }
  std::string exact = "/" + std::string(199, 'a');
  EXPECT_EQ(claude_project_folder_name(exact), std::make_pair("-" + std::string(199, 'a'), false));
  std::string longer = "/" + std::string(200, 'a');
  EXPECT_EQ(claude_project_folder_name(longer), std::make_pair("-" + std::string(199, 'a'), true));
}

TEST(SandboxProfile, CutProjectNamesBecomePrefixes) {
  SandboxRequest r = base_request(AgentClass::ConnectorCoding);
  r.roots = {"/" + std::string(200, 'a')};
  r.git_folders = {};
  SandboxProfile p = build_sandbox_profile(r);
  EXPECT_THAT(p.text, HasSubstr("(allow file-read-data (prefix (param"));
}

TEST(BroadProfile, FullAccessLeavesDeveloperCredentialsUsable) {
  auto all = examples();
  SandboxProfile broad = build_sandbox_profile(all[3].req);
  SandboxProfile full = build_sandbox_profile(all[4].req);
  auto values = [](const SandboxProfile& p) {
    std::vector<std::string> v;
    for (const auto& param : p.params) v.push_back(param.value);
    return v;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  auto b = values(broad), f = values(full);
  for (std::string name : {"/.config/gh", "/.git-credentials", "/.config/git/credentials"}) {
    EXPECT_TRUE(has(b, H + name)) << name;
    EXPECT_FALSE(has(f, H + name)) << name;
  }
  EXPECT_THAT(broad.text, HasSubstr("(require-all (subpath"));
  EXPECT_THAT(broad.text, Not(HasSubstr("com\\.apple\\.launchd\\.[^/]+/Listeners")));
  EXPECT_THAT(full.text, HasSubstr("com\\.apple\\.launchd\\.[^/]+/Listeners"));
  EXPECT_TRUE(has(f, H + "/.ssh/known_hosts"));
  // Without full access the known hosts appear only in the ssh read rule.
  int known = 0;
  for (const auto& v : b) known += v == H + "/.ssh/known_hosts";
  EXPECT_EQ(known, 1);
  // The password-manager expression stands three times in each of the two rules that use it.
  std::string re = "(regex #\"(1[Pp]assword";
  int count = 0;
  for (auto pos = broad.text.find(re); pos != std::string::npos; pos = broad.text.find(re, pos + 1)) ++count;
  EXPECT_EQ(count, 6);
}

TEST(BroadProfile, UnlinkListHoldsTheAncestorsInsideHomeTempAndVolumes) {
  auto all = examples();
  SandboxProfile p = build_sandbox_profile(all[3].req);
  auto at = p.text.find("(deny file-write-unlink file-write-create");
  ASSERT_NE(at, std::string::npos);
  std::string line = p.text.substr(at, p.text.find('\n', at) - at);
  std::vector<std::string> listed;
  for (const auto& param : p.params) {
    if (line.find("(param \"" + param.name + "\")") != std::string::npos) listed.push_back(param.value);
  }
  auto has = [&](const std::string& s) { return std::find(listed.begin(), listed.end(), s) != listed.end(); };
  EXPECT_TRUE(has(H + "/Library/Application Support"));
  EXPECT_TRUE(has(H + "/Library"));
  EXPECT_TRUE(has("/Volumes/Disk/work"));
  EXPECT_TRUE(has("/Volumes/Disk/work/app"));  // an allowed folder itself
  EXPECT_FALSE(has("/Volumes/Disk"));
  EXPECT_FALSE(has(H));
  EXPECT_FALSE(has("/Users"));
  EXPECT_FALSE(has("/"));
  std::set<std::string> unique(listed.begin(), listed.end());
  EXPECT_EQ(unique.size(), listed.size());
}

}  // namespace
}  // namespace pellakin::sandbox
