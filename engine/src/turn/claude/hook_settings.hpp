#pragma once
// The claude settings file whose hooks start the engine again as "<engine> hook check" before
// the program's shell, web and subagent tools (and after its shell commands). One file per
// variant, shared by every run; its text depends only on the engine's path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::turn {

inline constexpr std::string_view kHookSettingsFile = "settings.json";
inline constexpr std::string_view kHookMatcher = "Bash|WebFetch|WebSearch|Task|Agent";
// The learn turn's variant: every tool goes through the hook.
inline constexpr std::string_view kNoToolsSettingsFile = "settings-no-tools.json";
inline constexpr std::string_view kNoToolsMatcher = "*";

Json hook_settings_document(const std::string& engine_program, std::string_view pre_tool_matcher);

// The file's path once it holds the document (compact, keys sorted); nothing when it cannot be
// written or trusted.
std::optional<std::filesystem::path> write_run_settings_file(const std::filesystem::path& data_dir,
                                                             const std::string& file_name, const Json& document);

// The provider turn's settings file: nothing for codex or when the engine's path is unknown.
std::optional<std::filesystem::path> write_hook_settings(const core::Core& core, bool is_codex);
// The same for the learn turn's variant.
std::optional<std::filesystem::path> write_no_tools_hook_settings(const core::Core& core);

}  // namespace pellakin::turn
