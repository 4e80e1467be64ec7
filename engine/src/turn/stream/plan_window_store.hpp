#pragma once
// The usage windows of the command-line providers' plans: their persisted form (the setting
// "plan_windows"), their restore at start-up, and the codex program's own rate-limit reports.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/core/run_registries.hpp"

namespace pellakin::turn {

struct NamedWindow {
  std::string name;
  core::UsageWindow window;
};

// The stored list of one provider as a map: at most eight valid windows that have not reset.
core::WindowMap parse_plan_windows(const Json* value, int64_t now_ms);
// The windows whose reset time lies after now.
std::vector<NamedWindow> drop_reset_windows(std::vector<NamedWindow> windows, int64_t now_ms);

// {"claude": [...], "codex": [...]} from both maps, taken one lock after the other.
Json plan_windows_json(core::Core& core);
// Writes both maps to the setting "plan_windows"; a database error is dropped.
void persist_plan_windows(core::Core& core);
// Makes the list the codex map (an empty list changes nothing) and persists both maps.
void replace_codex_plan_windows(core::Core& core, const std::vector<NamedWindow>& windows, int64_t seen_ms);

// CODEX_HOME when set and not empty, else $HOME/.codex.
std::optional<std::filesystem::path> codex_home();

struct CodexRateLimits {
  std::vector<NamedWindow> windows;  // seen_ms not set
  int64_t modified_ms = 0;           // modification time of the file that holds them
};
// The newest rate-limit report in the codex program's session files, or nothing: of the folder
// `sessions` of the codex home, below which no link is followed.
std::optional<CodexRateLimits> read_codex_rate_limits(const std::filesystem::path& codex_home);
// The same for the codex home opened as `codex_home` (a sandboxed run's copy in its layer), its
// `sessions` folder no link either.
std::optional<CodexRateLimits> read_codex_rate_limits_beneath(int codex_home);
// The same for the opened folder `sessions` itself.
std::optional<CodexRateLimits> read_codex_rate_limits_in_sessions(int sessions);
// The windows of one "rate_limits" object: primary, then secondary.
std::vector<NamedWindow> codex_plan_windows(const Json& rate_limits);

// At start-up: both maps from the setting, and when the codex map comes out empty, from the
// codex program's newest report. Never fails.
void restore_plan_windows(core::Core& core);

}  // namespace pellakin::turn
