#pragma once
// A coding user's set-up for the end-to-end tests of everyday git work: a served engine (as the
// test's own user or as another through setpriv) whose claude agents run the scripted fake, the
// user's home with a global git configuration, repositories with origins, and the helpers that
// run a turn of shell commands and read git behind the engine's back.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/sandbox_road.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::testing {

class CodingRoad : public SandboxRoad {
 public:
  // `sandbox`: whether the agents made here have the coding sandbox on. `tmpdir`: whether the
  // engine is started with TMPDIR (the desktop app's engine on Linux has none). `start`: where
  // the road's engine and home differ from the rest's.
  CodingRoad(std::optional<uid_t> as, bool sandbox, bool tmpdir = true,
             std::map<std::string, std::optional<std::string>> env = {}, RoadStart start = {})
      : SandboxRoad(as, start), sandbox_(sandbox) {
    // The machine's own certificate bundle would stand before the user's settings.
    env["GIT_SSL_CAINFO"] = std::nullopt;
    // The user's GnuPG folder is one of this test's own, not ~/.gnupg: where the machine has a
    // runtime folder /run/user/<uid>, gpg keeps the agent's socket of the default folder there,
    // one for every home of the uid (other tests' and the real user's agent alike).
    env["GNUPGHOME"] = gnupg_home().string();
    if (!tmpdir) {
      env["TMPDIR"] = std::nullopt;
      // With no TMPDIR a run's walls show none of the machine's /tmp: the fake's scenario and log
      // lie in the workspace then, kept out of git.
      fake_dir_ = side() / "ws" / ".pk-fake";
      std::filesystem::create_directories(fake_dir_);
      std::ofstream(fake_dir_ / "scenario.json") << R"({"runs": []})";
      env["PK_FAKE_SCENARIO"] = (fake_dir_ / "scenario.json").string();
      env["PK_FAKE_LOG"] = (fake_dir_ / "fake.log").string();
    }
    if (!serve(env)) return;
    std::filesystem::create_directories(home());
    user_config("[user]\n\tname = Owner\n\temail = owner@example.com\n[init]\n\tdefaultBranch = main\n");
  }

  bool sandboxed() const { return sandbox_; }
  // Beside the home (whose path another user's engine picks only when it starts); the engine
  // gets it as GNUPGHOME, as a user who keeps one elsewhere would give it.
  std::filesystem::path gnupg_home() const { return side() / "gnupg"; }

  // Appends to the user's ~/.gitconfig.
  void user_config(const std::string& text) const {
    std::ofstream(home() / ".gitconfig", std::ios::app) << text;
  }

  // The user's project "ws-<name>": one commit of file.txt on main. An engine with no TMPDIR
  // has one project, whose folder holds the fake's files.
  std::filesystem::path project(const std::string& name) {
    auto ws = make_owner_repo(fake_dir_.empty() ? road().folder("ws-" + name) : fake_dir_.parent_path());
    if (!fake_dir_.empty()) std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/.pk-fake/\n";
    return ws;
  }
  // A bare repository at `path`.
  static std::filesystem::path bare(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    git(path, {"init", "-q", "--bare", "-b", "main"});
    return path;
  }

  // After the test's own files are in place: an engine serving as another user owns them, the
  // user's home and projects and `more` too.
  void hand_over(const std::vector<std::filesystem::path>& more = {}) const {
    give(projects());
    give(side());
    for (const auto& p : more) give(p);
  }

  // A claude agent with access "edit" and coding on, sandboxed or not (as the road says, unless
  // `coding` says); `fields` as for create_agent (a "workspace" there stands instead of
  // "ws-<name>"). Its id, or empty.
  std::string agent(const std::string& name, Json fields = Json::object(), Json coding = Json::object()) {
    const std::filesystem::path workspace =
        fields.contains("workspace") ? std::filesystem::path(fields["workspace"].get<std::string>())
        : fake_dir_.empty()          ? road().folder("ws-" + name)
                                     : fake_dir_.parent_path();
    if (!coding.contains("sandbox")) coding["sandbox"] = sandbox_;
    return SandboxRoad::agent(name, workspace, std::move(coding), std::move(fields));
  }

  // A thread of the agent with its own worktree; its id, or -1.
  int64_t thread(const std::string& agent, const std::string& title) {
    auto made = road().rpc("create_thread", Json{{"agentId", agent}, {"title", title}});
    if (!made) return -1;
    const int64_t id = (*made)["id"].get<int64_t>();
    auto tree = road().rpc("worktree_create", Json{{"threadId", id}});
    EXPECT_TRUE(tree) << road().rpc_error("worktree_create", Json{{"threadId", id}});
    return tree ? id : -1;
  }
  std::filesystem::path worktree(int64_t thread) {
    auto path = road().db().query_value<std::string>("SELECT worktree_path FROM threads WHERE id = ?1", thread);
    return path && *path ? std::filesystem::path(**path) : std::filesystem::path();
  }

  // A turn (in the thread when one is given) whose one tool call runs `script` in its folder;
  // its task, once it ended, or -1. `message`: more of send_message's fields (its attachments).
  int64_t turn(const std::string& agent, const std::string& script, std::optional<int64_t> thread = std::nullopt,
               Json message = Json::object()) {
    if (!fake_dir_.empty()) {
      // The fake reads its scenario from the workspace here.
      std::ofstream(fake_dir_ / "scenario.json", std::ios::trunc) << turn_scenario(script);
      std::filesystem::remove(fake_dir_ / "scenario.json.used");
    }
    const int64_t id = start_turn(agent, script, thread, Json::object(), Json::array(), std::move(message));
    if (id <= 0) return -1;
    last_status_ = road().wait_task_end(id);
    return id;
  }
  // The end state of the last turn.
  const std::string& last_status() const { return last_status_; }

  // What the agent's chats say, every message joined by " | ".
  std::string chat_text(const std::string& agent) {
    return road()
        .db()
        .query_value<std::string>("SELECT group_concat(content, ' | ') FROM messages WHERE agent_id = ?1", agent)
        .value_or(std::nullopt)
        .value_or("");
  }

  // The reply of a command ({"ok", "result" or "error"}).
  Json rpc(const std::string& cmd, const Json& args) { return road().rpc_reply(cmd, args); }

  // git behind the engine's back, also in repositories the user owns; its output, trimmed.
  static std::string read_git(const std::filesystem::path& folder, std::vector<std::string> args) {
    std::string out = git_any_owner(folder, std::move(args), false);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // `script` run by /bin/sh as the user, in the user's home; its output and whether it exited 0.
  // The user's GnuPG key "Owner <owner@example.com>", made with the user's agent started first:
  // a key made while gpg starts its own agent failed now and then on a loaded machine ("agent_genkey
  // failed: End of file"), so it is tried three times. An ed25519 key: the default RSA key costs the
  // agent most of a CPU-second to make, and any key signs alike.
  std::pair<bool, std::string> make_signing_key() const {
    return as_user("mkdir -p -m 700 \"$GNUPGHOME\" && gpgconf --launch gpg-agent; for try in 1 2 3; do gpg --batch --passphrase '' --quick-gen-key "
                   "'Owner <owner@example.com>' ed25519 sign never && exit 0; gpgconf --kill gpg-agent; sleep 1; "
                   "gpgconf --launch gpg-agent; done; exit 1");
  }

  std::pair<bool, std::string> as_user(const std::string& script, const std::filesystem::path& cwd = {}) const {
    process::Command command = command_as(as(), {"/bin/sh", "-c", script});
    command
        .env("HOME", home().string())
        .env("GNUPGHOME", gnupg_home().string())
        .env("GIT_CONFIG_NOSYSTEM", "1")
        .cwd((cwd.empty() ? home() : cwd).string())
        .stderr_to_stdout();
    auto out = process::run(command);
    if (!out) return {false, out.error()};
    return {out->status.success(), out->out};
  }

 private:
  bool sandbox_;
  std::filesystem::path fake_dir_;
  std::string last_status_;
};

}  // namespace pellakin::testing
