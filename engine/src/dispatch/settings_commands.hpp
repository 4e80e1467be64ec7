#pragma once
// The commands that read and change the engine settings record: get_settings and set_settings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/db/load_settings.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

// The arguments of set_settings. `browser` is required; every other member left absent (or sent
// as null) leaves its setting as it is.
struct SettingsPatch {
  std::string browser;
  std::optional<std::string> browser_path;
  std::optional<bool> telemetry_off;
  std::optional<std::string> notifications;
  std::optional<bool> notify_preview;
  std::optional<int64_t> memory_limit;
  std::optional<bool> keep_awake;
  std::optional<int64_t> memory_review;
  std::optional<bool> trace;
  std::optional<std::string> cache_ttl;
  std::optional<std::string> default_provider;
  std::optional<std::string> default_model;
  std::optional<std::string> default_effort;
  std::optional<std::string> timezone;
  std::optional<int64_t> mute_until;
  std::optional<std::string> coding_worktrees_dir;
  std::optional<std::string> coding_editor;
  std::optional<std::string> coding_keep_when;
  std::optional<int64_t> coding_cleanup_after_days;
  std::optional<std::string> voice_engine;
  std::optional<std::string> voice_model;
  std::optional<std::string> voice_language;
  std::optional<std::string> voice_endpoint_url;
  std::optional<std::string> voice_endpoint_model;
  std::optional<std::string> assistant_agent_id;
  std::optional<std::vector<std::string>> assistant_wake;
  std::optional<std::string> assistant_hotkey;
  std::optional<std::string> assistant_stop_hotkey;
  std::optional<bool> assistant_speak;
  std::optional<bool> assistant_speak_typed;
  std::optional<bool> assistant_notch;
  std::optional<std::string> assistant_voice;
  std::optional<int64_t> assistant_speak_rate;
  std::optional<std::string> assistant_listen_mode;
  std::optional<int64_t> assistant_idle_unload_s;
  std::optional<bool> assistant_lean;
  std::optional<std::string> assistant_effort;
  std::optional<std::string> assistant_ack;
  std::optional<int64_t> assistant_follow_s;
  std::optional<bool> assistant_speak_progress;
  std::optional<bool> auto_new_chat;
  std::optional<std::string> goal_verifier_model;
  std::optional<double> goal_default_cost_usd;
  std::optional<int64_t> goal_default_max_turns;
  std::optional<int64_t> goal_default_wall_minutes;
  std::optional<std::string> goal_on_message;
  std::optional<bool> auto_continue;
  std::optional<int64_t> auto_continue_max;
};

// The argument names of set_settings, in the order they are read.
extern const std::vector<std::string_view> kSetSettingsParams;

// Reads the arguments in order; the first reader error is the result.
Result<SettingsPatch> read_settings_patch(const Json& args);

// Checks the given values in a fixed order (the first failure is the answer and nothing is
// stored), merges them into the stored record under the database lock, saves it whole, then
// brings the running engine in line (trace flag, keep-awake, assistant, stop hotkey).
Result<db::Settings> apply_settings(const core::CorePtr& core, const SettingsPatch& patch);

Result<BlockingJob> get_settings_command(const CommandContext& ctx, const dispatch::Args&);
Result<BlockingJob> set_settings_command(const CommandContext& ctx, const Json& args);

}  // namespace pellakin::dispatch
