// A user whose ssh configuration says `ControlMaster auto` (one connection shared by the ssh
// sessions to a host, its socket in ~/.ssh) pushes and fetches from the app with the agent's
// coding sandbox on as with it off: with no master up, the engine's ssh connects by itself and
// leaves no master behind; with the user's own master up, it goes through that one. The
// machine's own ssh client against a scripted ssh server on 127.0.0.1 (fakes/fake_sshd), real
// `pellakin serve` runs, as the test's own user and as uid 65534.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/https_fake.hpp"
#include "engine/testing/sandbox_coding.hpp"
#include "engine/testing/sandbox_serve.hpp"
#include "engine/tests/support/ssh_user.hpp"

namespace pellakin::e2e::ssh_master {
namespace {

using namespace pellakin::testing;
namespace sfs = std::filesystem;

size_t lines_of(const sfs::path& p) {
  const std::string text = read_file(p);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool has_master_socket(const sfs::path& ssh_dir) {
  for (const auto& e : sfs::directory_iterator(ssh_dir))
    if (e.path().filename().string().starts_with("cm-")) return true;
  return false;
}

void check_push_and_fetch_with_control_master(std::optional<uid_t> as, bool sandbox) {
  ASSERT_TRUE(process::find_executable("ssh", "/usr/bin:/bin")) << "ssh is missing: run scripts/setup";
  HttpsFake host{std::string(PELLAKIN_FAKES_DIR) + "/fake_sshd"};
  ASSERT_TRUE(host.started()) << "the ssh server did not start (python3-paramiko: run scripts/setup)";
  SshOnPath ssh;
  CodingRoad c(as, sandbox, true, {{"PATH", ssh.search_path()}});
  ASSERT_TRUE(c.ready()) << c.why();

  const sfs::path dot_ssh = c.home() / ".ssh";
  const sfs::path config = dot_ssh / "config";
  const std::string control_path = (dot_ssh / "cm-%C").string();
  ASSERT_LT(control_path.size() + 38, 104u) << "the home's path leaves no room for a socket: " << control_path;
  ASSERT_TRUE(ssh_user_for(c.home(), host, "  IdentityAgent none\n  ControlMaster auto\n  ControlPath " + control_path + "\n"));

  const sfs::path bare = CodingRoad::bare(host.dir().path() / "repos" / "project.git");
  const sfs::path ws = c.project("Ada");
  git(ws, {"remote", "add", "origin", "ssh://ssh-host.test/project.git"});
  c.hand_over();
  const std::string agent = c.agent("Ada");
  ASSERT_FALSE(agent.empty());
  const sfs::path connections = host.dir().path() / "connections.log";

  // No master up: the engine's ssh connects by itself, and leaves none behind.
  c.turn(agent, "echo first > first.txt");
  ASSERT_EQ(c.last_status(), "done");
  Json committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "First"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  Json pushed = c.rpc("git_push", Json{{"agentId", agent}, {"setUpstream", true}});
  ASSERT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), CodingRoad::read_git(ws, {"rev-parse", "HEAD"}));
  EXPECT_FALSE(has_master_socket(dot_ssh)) << "the engine's ssh left a master behind";
  {
    TempDir other;
    git(other.path(), {"clone", "-q", bare.string(), "c"});
    git(other.path() / "c", {"commit", "-q", "--allow-empty", "-m", "from elsewhere"});
    git(other.path() / "c", {"push", "-q", "origin", "HEAD:main"});
  }
  Json fetched = c.rpc("git_fetch", Json{{"agentId", agent}});
  ASSERT_EQ(fetched.value("ok", false), true) << json::write(fetched);
  EXPECT_EQ(CodingRoad::read_git(ws, {"rev-parse", "origin/main"}), CodingRoad::read_git(bare, {"rev-parse", "main"}));
  EXPECT_GE(lines_of(connections), 2u);

  // The user's own master up: Push and Fetch go through it, with no connection of their own.
  auto master = c.as_user("/usr/bin/ssh -F '" + config.string() + "' -M -N -f ssh-host.test");
  ASSERT_TRUE(master.first) << master.second;
  ASSERT_TRUE(has_master_socket(dot_ssh));
  const size_t before = lines_of(connections);
  auto merged = c.as_user("git -c safe.directory='*' merge -q --ff-only origin/main", ws);
  ASSERT_TRUE(merged.first) << merged.second;
  c.turn(agent, "echo second > second.txt");
  ASSERT_EQ(c.last_status(), "done");
  committed = c.rpc("git_commit", Json{{"agentId", agent}, {"message", "Second"}});
  ASSERT_EQ(committed.value("ok", false), true) << json::write(committed);
  pushed = c.rpc("git_push", Json{{"agentId", agent}});
  EXPECT_EQ(pushed.value("ok", false), true) << json::write(pushed);
  fetched = c.rpc("git_fetch", Json{{"agentId", agent}});
  EXPECT_EQ(fetched.value("ok", false), true) << json::write(fetched);
  EXPECT_EQ(CodingRoad::read_git(bare, {"rev-parse", "main"}), CodingRoad::read_git(ws, {"rev-parse", "HEAD"}));
  EXPECT_EQ(lines_of(connections), before) << "the engine's ssh did not go through the user's master";
  c.as_user("/usr/bin/ssh -F '" + config.string() + "' -O exit ssh-host.test");
}

template <bool Sandbox>
struct Rows {
  static inline const SandboxCase rows[] = {
      {"PushAndFetchOverSshWithControlMasterAuto",
       [](std::optional<uid_t> as) { check_push_and_fetch_with_control_master(as, Sandbox); }},
  };
};

PELLAKIN_SANDBOX_ON_OFF_CASES(SandboxSshMaster, Rows);

}  // namespace
}  // namespace pellakin::e2e::ssh_master
