#pragma once
// The set-up every sandboxed-run case shares: a side folder outside every root of the runs'
// walls, the user's home, a bin folder with the engine started as the case's user, the served
// engine whose claude agents run the scripted fake, and the steps a case takes on it (files
// handed to the user, a sandboxed coding agent, a turn of shell commands).
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/sandbox_serve.hpp"

namespace pellakin::testing {

class SandboxRoad {
 public:
  // `as`: the user the engine serves as (none: this process's own). `home_in_side`: the user's
  // home below side(), for either user; none: side()/"home" for this process's user, and for
  // another the folder its engine makes beside the data folder.
  explicit SandboxRoad(std::optional<uid_t> as, const std::optional<std::string>& home_in_side = std::nullopt)
      : as_(as), own_home_(home_in_side.has_value()), home_(side_.path() / home_in_side.value_or("home")) {
    std::filesystem::create_directories(home_);
  }

  // Starts the engine once the case put in place what it must find at its start: `env` beside
  // HOME, `engine` another copy of the engine's program. Whether it serves.
  bool serve(std::map<std::string, std::optional<std::string>> env = {}, const std::string& engine = engine_bin()) {
    std::optional<std::string> program;
    if (as_) {
      program = engine_as_user(bin_, *as_, engine, own_home_ ? std::optional(home_) : std::nullopt);
    } else if (engine != engine_bin()) {
      program = engine;
    }
    env["HOME"] = home_.string();
    road_ = std::make_unique<ClaudeServe>(R"({"runs": []})", env, program);
    if (!road_->ready()) return false;
    if (as_ && !own_home_) home_ = road_->data().parent_path() / "home";
    return true;
  }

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
    auto owned = process::run(process::Command("chown").args({"-R", id + ":" + id, top.string()}));
    EXPECT_TRUE(owned && owned->status.success()) << "chown " << top;
  }

  // A claude agent on `workspace` with access "edit" (and `fields`' other settings, as for
  // create_agent) and coding on, with the sandbox unless `coding` says otherwise; its id, or empty.
  std::string agent(const std::string& name, const std::filesystem::path& workspace, Json coding = Json::object(),
                    Json fields = Json::object()) {
    fields["name"] = name;
    fields["provider"] = "claude";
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

  // The fake's scenario of one run whose one tool call runs `script`; its other keys from
  // `scenario`.
  static std::string turn_scenario(const std::string& script, Json scenario = Json::object()) {
    Json steps = Json::array({Json{{"tool", "Bash"}, {"input", {{"command", script}}}, {"run", true}},
                              Json{{"done", {{"output_tokens", 1}}}}});
    scenario["runs"] = Json::array({Json{{"steps", steps}}});
    return json::write(scenario);
  }
  // Sends a turn (in the thread, when one is given) of turn_scenario. The task, or -1.
  int64_t start_turn(const std::string& agent, const std::string& script, std::optional<int64_t> thread = std::nullopt,
                     Json scenario = Json::object()) {
    road_->write_scenario(turn_scenario(script, std::move(scenario)));
    Json args{{"agentId", agent}, {"content", "work"}};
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
  std::optional<uid_t> as_;
  TempDir bin_, side_;
  bool own_home_;
  std::filesystem::path home_;
  std::unique_ptr<ClaudeServe> road_;
};

}  // namespace pellakin::testing
