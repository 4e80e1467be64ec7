#pragma once
// The set-up every sandboxed-run case shares: a side folder outside every root of the runs'
// walls, the user's home, a bin folder with the engine started as the case's user, the served
// engine whose claude agents run the scripted fake, and the steps a case takes on it (files
// handed to the user, a sandboxed coding agent, a turn of shell commands). RoadStart holds what
// a case starts otherwise: a home outside the temporary folders, the engine as a build under the
// host's /tmp, its umask.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::testing {

// Where a row's engine and home differ from the rest's.
struct RoadStart {
  // The user's home below side(), for either user; none: side()/"home" for this process's user,
  // and for another the folder its engine makes beside the data folder.
  std::optional<std::string> home_in_side;
  // The home, for either user, a folder beside the engine's build instead: outside the temporary
  // folders, which every profile (the coding wall's home-folder mode too) leaves writable.
  bool home_outside_temp = false;
  // The engine and its sandbox program, and these programs beside them, linked into a folder
  // directly under the host's /tmp (mode 0755, this process's: no run as another user can write
  // it), as an unpacked build there holds them; the engine knows itself by that path. None: the
  // engine where it was built.
  std::optional<std::vector<std::filesystem::path>> build_under_tmp;
  // The umask the engine starts with (none: this process's).
  std::optional<mode_t> umask;
  // The engine's data folder named through a link (ClaudeServe's `data_through_link`).
  bool data_through_link = false;
  // Given the empty data folder and the user's home before the engine starts (ClaudeServe's
  // `prepare_data`): a case lays them out as a user's computer has them.
  std::function<void(const std::filesystem::path& data, const std::filesystem::path& home)> prepare = {};
  // A program and its first arguments the engine's serve starts under (a stand-in for a kernel
  // without a feature: pk_namespace_refuser), as a sandbox around the engine would.
  std::vector<std::string> under = {};
};

class SandboxRoad {
 public:
  // `as`: the user the engine serves as (none: this process's own).
  SandboxRoad(std::optional<uid_t> as, RoadStart start)
      : as_(as),
        umask_(start.umask),
        data_through_link_(start.data_through_link),
        prepare_(std::move(start.prepare)),
        under_(std::move(start.under)) {
    if (start.home_outside_temp) {
      std::string pattern = (std::filesystem::path(engine_bin()).parent_path() / "pk-home-XXXXXX").string();
      if (::mkdtemp(pattern.data())) outside_ = pattern;
      EXPECT_FALSE(outside_.empty()) << "no home beside the build";
      home_ = outside_;
      own_home_ = true;
    } else {
      home_ = side_.path() / start.home_in_side.value_or("home");
      own_home_ = start.home_in_side.has_value();
    }
    std::filesystem::create_directories(home_);
    if (start.build_under_tmp) link_build(*start.build_under_tmp);
  }
  explicit SandboxRoad(std::optional<uid_t> as, const std::optional<std::string>& home_in_side = std::nullopt)
      : SandboxRoad(as, RoadStart{.home_in_side = home_in_side}) {}
  ~SandboxRoad() {
    road_.reset();
    std::error_code ignored;
    for (const auto& folder : {build_, outside_})
      if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
  SandboxRoad(const SandboxRoad&) = delete;
  SandboxRoad& operator=(const SandboxRoad&) = delete;

  // Starts the engine once the case put in place what it must find at its start: `env` beside
  // HOME, `engine` another copy of the engine's program. Whether it serves.
  bool serve(std::map<std::string, std::optional<std::string>> env = {}, const std::string& engine = engine_bin()) {
    std::string program = start_program(engine);
    if (!under_.empty()) {
      const auto path = bin_.path() / "pellakin-under";
      std::string line = "exec";
      for (const auto& word : under_) line += " " + shell_quoted(word);
      std::ofstream(path) << "#!/bin/sh\n" + line + " " + shell_quoted(program) + " \"$@\"\n";
      std::filesystem::permissions(path, std::filesystem::perms(0755));
      program = path.string();
    }
    env["HOME"] = home_.string();
    std::function<void(const std::filesystem::path&)> prepare;
    if (prepare_)
      prepare = [this](const std::filesystem::path& data) {
        // Another user's engine gets the home its start makes beside the data folder.
        prepare_(data, as_ && !own_home_ ? data.parent_path() / "home" : home_);
      };
    road_ = std::make_unique<ClaudeServe>(R"({"runs": []})", env,
                                          program == engine_bin() ? std::nullopt : std::optional(program), prepare,
                                          data_through_link_);
    if (!road_->ready()) return false;
    if (as_ && !own_home_) home_ = road_->data().parent_path() / "home";
    return true;
  }

  // What starts `engine` (the road's build under /tmp in place of the built one) as the road's
  // user, with its umask: for a mode of the engine other than serve.
  std::string start_program(const std::string& engine = engine_bin()) {
    const std::string program = engine == engine_bin() && !build_.empty() ? (build_ / "pellakin").string() : engine;
    if (as_) return engine_as_user(bin_, *as_, program, own_home_ ? std::optional(home_) : std::nullopt, umask_);
    if (!umask_) return program;
    const auto path = bin_.path() / "pellakin-with-umask";
    std::ofstream(path) << "#!/bin/sh\n" + umask_line(umask_) + "exec " + shell_quoted(program) + " \"$@\"\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path.string();
  }
  // A program of RoadStart::build_under_tmp where the engine's build under /tmp holds it.
  std::filesystem::path under_tmp(const std::filesystem::path& program) const { return build_ / program.filename(); }

  bool ready() const { return road_ && road_->ready(); }
  std::string why() const { return road_ ? road_->why() : "not served"; }
  ClaudeServe& road() { return *road_; }
  std::optional<uid_t> as() const { return as_; }
  // Outside every root of the runs' walls, as the machine's temporary folders other than the
  // runs' own are.
  const std::filesystem::path& side() const { return side_.path(); }
  // The user's home as the engine sees it (once served).
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data() const { return road_->data(); }
  // The folder that holds the data folder and the agents' workspaces (the runs' TMPDIR).
  std::filesystem::path projects() const { return road_->data().parent_path(); }

  // Everything below `top` handed to the case's user.
  void give(const std::filesystem::path& top) const {
    if (!as_) return;
    const std::string id = std::to_string(*as_);
    // The engine may be working in the tree meanwhile (a git's lock file comes and goes): a file
    // gone between chown's listing and its change is tried again.
    auto owned = process::run(process::Command("chown").args({"-R", id + ":" + id, top.string()}));
    for (int again = 0; again < 4 && owned && !owned->status.success(); ++again)
      owned = process::run(process::Command("chown").args({"-R", id + ":" + id, top.string()}));
    EXPECT_TRUE(owned && owned->status.success()) << "chown " << top << ": " << (owned ? owned->err : owned.error());
  }

  // A claude agent (or the provider `fields` names) on `workspace` with access "edit" (and
  // `fields`' other settings, as for create_agent) and coding on, with the sandbox unless
  // `coding` says otherwise; its id, or empty.
  std::string agent(const std::string& name, const std::filesystem::path& workspace, Json coding = Json::object(),
                    Json fields = Json::object()) {
    fields["name"] = name;
    if (!fields.contains("provider")) fields["provider"] = "claude";
    fields["workspace"] = workspace.string();
    fields["access"] = "edit";
    auto made = road_->rpc("create_agent", fields);
    if (!made || !made->contains("id")) {
      ADD_FAILURE() << road_->rpc_error("create_agent", fields);
      return {};
    }
    const std::string id = (*made)["id"].get<std::string>();
    coding["enabled"] = true;
    if (!coding.contains("sandbox")) coding["sandbox"] = true;
    Json set = road_->rpc_reply("set_agent_coding", Json{{"agentId", id}, {"coding", coding}});
    EXPECT_EQ(set.value("ok", false), true) << json::write(set);
    return set.value("ok", false) ? id : std::string();
  }

  // An agent of the protocol program `provider` (saved by the owner's command, through the owner's
  // socket) on `workspace` with `access`; its id, or empty.
  std::string protocol_agent(const Json& provider, const std::string& name, const std::filesystem::path& workspace,
                             const std::string& access) {
    auto saved = process::run(process::Command(start_program())
                                  .args({"call", "save_custom_provider", json::write(provider), "--data-dir", data().string()}));
    EXPECT_TRUE(saved && saved->status.success()) << (saved ? saved->out + saved->err : saved.error());
    const Json fields = {{"name", name}, {"provider", provider["id"]}, {"workspace", workspace.string()}, {"access", access}};
    auto made = road_->rpc("create_agent", fields);
    if (!made || !made->contains("id")) {
      ADD_FAILURE() << road_->rpc_error("create_agent", fields);
      return {};
    }
    return (*made)["id"].get<std::string>();
  }

  // The fake's scenario of one run whose tool call runs `script` after the steps `before`; its
  // other keys from `scenario`.
  static std::string turn_scenario(const std::string& script, Json scenario = Json::object(),
                                   Json before = Json::array()) {
    Json steps = std::move(before);
    steps.push_back(Json{{"tool", "Bash"}, {"input", {{"command", script}}}, {"run", true}});
    steps.push_back(Json{{"done", {{"output_tokens", 1}}}});
    scenario["runs"] = Json::array({Json{{"steps", steps}}});
    return json::write(scenario);
  }
  // Sends a turn (in the thread, when one is given) of turn_scenario. The task, or -1.
  int64_t start_turn(const std::string& agent, const std::string& script, std::optional<int64_t> thread = std::nullopt,
                     Json scenario = Json::object(), Json before = Json::array(), Json message = Json::object()) {
    road_->write_scenario(turn_scenario(script, std::move(scenario), std::move(before)));
    Json args = std::move(message);
    args["agentId"] = agent;
    args["content"] = "work";
    if (thread) args["threadId"] = *thread;
    auto task = road_->rpc("send_message", args);
    return task && task->contains("id") ? (*task)["id"].get<int64_t>() : -1;
  }
  // The same, to its end: "done", "failed", ... or "not sent".
  std::string turn(const std::string& agent, const std::string& script, std::optional<int64_t> thread = std::nullopt,
                   Json scenario = Json::object()) {
    const int64_t task = start_turn(agent, script, thread, std::move(scenario));
    return task > 0 ? road_->wait_task_end(task) : "not sent";
  }

 private:
  void link_build(const std::vector<std::filesystem::path>& beside) {
    std::string pattern = "/tmp/pk-engine-build-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      ADD_FAILURE() << "no folder under /tmp";
      return;
    }
    build_ = pattern;
    std::filesystem::permissions(build_, std::filesystem::perms(0755));
    const auto built = std::filesystem::path(engine_bin()).parent_path();
    std::vector<std::filesystem::path> programs = {built / "pellakin", built / "pk-sandbox-exec"};
    programs.insert(programs.end(), beside.begin(), beside.end());
    for (const auto& from : programs) {
      std::error_code e;
      std::filesystem::create_hard_link(from, build_ / from.filename(), e);
      if (e) std::filesystem::copy_file(from, build_ / from.filename(), e);
      EXPECT_FALSE(e) << from << ": " << e.message();
    }
  }

  std::optional<uid_t> as_;
  std::optional<mode_t> umask_;
  TempDir bin_, side_;
  std::filesystem::path build_, outside_;
  bool own_home_ = false;
  bool data_through_link_ = false;
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> prepare_;
  std::vector<std::string> under_;
  std::filesystem::path home_;
  std::unique_ptr<ClaudeServe> road_;
};

}  // namespace pellakin::testing
