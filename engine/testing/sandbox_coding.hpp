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
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::testing {

class CodingRoad {
 public:
  // `sandbox`: whether the agents made here have the coding sandbox on. `tmpdir`: whether the
  // engine is started with TMPDIR (the desktop app's engine on Linux has none).
  CodingRoad(std::optional<uid_t> as, bool sandbox, bool tmpdir = true,
             std::map<std::string, std::optional<std::string>> env = {})
      : as_(as), sandbox_(sandbox) {
    std::optional<std::string> program;
    if (as) program = engine_as_user(bin_, *as);
    env["HOME"] = home_.path().string();
    // The machine's own certificate bundle would stand before the user's settings.
    env["GIT_SSL_CAINFO"] = std::nullopt;
    if (!tmpdir) {
      env["TMPDIR"] = std::nullopt;
      // With no TMPDIR a run's walls show none of the machine's /tmp: the fake's scenario and log
      // lie in the workspace then, kept out of git.
      fake_dir_ = scratch_.path() / "ws" / ".pk-fake";
      std::filesystem::create_directories(fake_dir_);
      std::ofstream(fake_dir_ / "scenario.json") << R"({"runs": []})";
      env["PK_FAKE_SCENARIO"] = (fake_dir_ / "scenario.json").string();
      env["PK_FAKE_LOG"] = (fake_dir_ / "fake.log").string();
    }
    road_ = std::make_unique<ClaudeServe>(R"({"runs": []})", env, program);
    if (!road_->ready()) return;
    home_path_ = as ? road_->data().parent_path() / "home" : home_.path();
    std::filesystem::create_directories(home_path_);
    user_config("[user]\n\tname = Owner\n\temail = owner@example.com\n[init]\n\tdefaultBranch = main\n");
  }

  bool ready() const { return road_ && road_->ready(); }
  std::string why() const { return road_ ? road_->why() : "no engine"; }
  ClaudeServe& road() { return *road_; }
  std::optional<uid_t> as() const { return as_; }
  bool sandboxed() const { return sandbox_; }
  // The user's home as the engine sees it.
  const std::filesystem::path& home() const { return home_path_; }
  // The folder that holds the user's projects (every agent's workspace lies below it).
  std::filesystem::path projects() const { return road_->data().parent_path(); }

  // Appends to the user's ~/.gitconfig.
  void user_config(const std::string& text) const {
    std::ofstream(home_path_ / ".gitconfig", std::ios::app) << text;
  }

  // The user's project "ws-<name>": one commit of file.txt on main. An engine with no TMPDIR
  // has one project, whose folder holds the fake's files.
  std::filesystem::path project(const std::string& name) {
    auto ws = make_repo(fake_dir_.empty() ? road_->folder("ws-" + name) : fake_dir_.parent_path());
    if (!fake_dir_.empty()) std::ofstream(ws / ".git" / "info" / "exclude", std::ios::app) << "/.pk-fake/\n";
    git(ws, {"config", "user.name", "Owner"});
    git(ws, {"config", "user.email", "owner@example.com"});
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
  void hand_over(const std::vector<std::filesystem::path>& more = {}) {
    if (!as_) return;
    const std::string id = std::to_string(*as_);
    std::vector<std::string> args = {"-R", id + ":" + id, projects().string(), scratch_.path().string()};
    for (const auto& p : more) args.push_back(p.string());
    auto owned = process::run(process::Command("chown").args(args));
    ASSERT_TRUE(owned && owned->status.success());
  }

  // A claude agent with access "edit" and coding on, sandboxed or not; `fields` as for
  // create_agent (a "workspace" there stands instead of "ws-<name>"). Its id, or empty.
  std::string agent(const std::string& name, Json fields = Json::object(), Json coding = Json::object()) {
    fields["name"] = name;
    fields["provider"] = "claude";
    if (!fields.contains("workspace"))
      fields["workspace"] = fake_dir_.empty() ? road_->folder("ws-" + name).string() : fake_dir_.parent_path().string();
    fields["access"] = "edit";
    auto made = road_->rpc("create_agent", fields);
    EXPECT_TRUE(made && made->contains("id")) << road_->rpc_error("create_agent", fields);
    if (!made || !made->contains("id")) return "";
    const std::string id = (*made)["id"].get<std::string>();
    coding["enabled"] = true;
    coding["sandbox"] = sandbox_;
    Json set = road_->rpc_reply("set_agent_coding", Json{{"agentId", id}, {"coding", coding}});
    EXPECT_EQ(set.value("ok", false), true) << json::write(set);
    return set.value("ok", false) ? id : std::string();
  }

  // A thread of the agent with its own worktree; its id, or -1.
  int64_t thread(const std::string& agent, const std::string& title) {
    auto made = road_->rpc("create_thread", Json{{"agentId", agent}, {"title", title}});
    if (!made) return -1;
    const int64_t id = (*made)["id"].get<int64_t>();
    auto tree = road_->rpc("worktree_create", Json{{"threadId", id}});
    EXPECT_TRUE(tree) << road_->rpc_error("worktree_create", Json{{"threadId", id}});
    return tree ? id : -1;
  }
  std::filesystem::path worktree(int64_t thread) {
    auto path = road_->db().query_value<std::string>("SELECT worktree_path FROM threads WHERE id = ?1", thread);
    return path && *path ? std::filesystem::path(**path) : std::filesystem::path();
  }

  // A turn (in the thread when one is given) whose one tool call runs `script` in its folder;
  // its task, once it ended, or -1.
  int64_t turn(const std::string& agent, const std::string& script, std::optional<int64_t> thread = std::nullopt) {
    Json steps = Json::array({Json{{"tool", "Bash"}, {"input", {{"command", script}}}, {"run", true}},
                              Json{{"done", {{"output_tokens", 1}}}}});
    const std::string scenario = json::write(Json{{"runs", Json::array({Json{{"steps", steps}}})}});
    if (fake_dir_.empty()) {
      road_->write_scenario(scenario);
    } else {
      std::ofstream(fake_dir_ / "scenario.json", std::ios::trunc) << scenario;
      std::filesystem::remove(fake_dir_ / "scenario.json.used");
    }
    Json args = {{"agentId", agent}, {"content", "work"}};
    if (thread) args["threadId"] = *thread;
    auto task = road_->rpc("send_message", args);
    if (!task || !task->contains("id")) return -1;
    const int64_t id = (*task)["id"].get<int64_t>();
    last_status_ = road_->wait_task_end(id);
    return id;
  }
  // The end state of the last turn.
  const std::string& last_status() const { return last_status_; }

  // The reply of a command ({"ok", "result" or "error"}).
  Json rpc(const std::string& cmd, const Json& args) { return road_->rpc_reply(cmd, args); }

  // git behind the engine's back, also in repositories the user owns; its output, trimmed.
  static std::string read_git(const std::filesystem::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "safe.directory=*"});
    std::string out = git(folder, std::move(args), false);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // `script` run by /bin/sh as the user, in the user's home; its output and whether it exited 0.
  std::pair<bool, std::string> as_user(const std::string& script, const std::filesystem::path& cwd = {}) const {
    process::Command command("/bin/sh");
    if (as_) {
      const std::string id = std::to_string(*as_);
      command = process::Command("setpriv");
      command.args({"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/bin/sh"});
    }
    command.args({"-c", script})
        .env("HOME", home_path_.string())
        .env("GIT_CONFIG_NOSYSTEM", "1")
        .cwd((cwd.empty() ? home_path_ : cwd).string())
        .stderr_to_stdout();
    auto out = process::run(command);
    if (!out) return {false, out.error()};
    return {out->status.success(), out->out};
  }

 private:
  std::optional<uid_t> as_;
  bool sandbox_;
  TempDir bin_, home_, scratch_;
  std::unique_ptr<ClaudeServe> road_;
  std::filesystem::path home_path_, fake_dir_;
  std::string last_status_;
};

}  // namespace pellakin::testing
