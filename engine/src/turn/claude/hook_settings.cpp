#include "engine/src/turn/claude/hook_settings.hpp"

#include <nlohmann/json.hpp>

#include "base/process/self.hpp"
#include "base/text/shell_word.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/turn/launch/launch_files.hpp"

namespace pellakin::turn {
namespace {

Json hook_group(std::string_view matcher, const std::string& command, int timeout) {
  Json hook = Json::object();
  hook["type"] = "command";
  hook["command"] = command;
  hook["timeout"] = timeout;
  Json group = Json::object();
  group["matcher"] = std::string(matcher);
  group["hooks"] = Json::array({hook});
  return Json::array({group});
}

std::optional<std::filesystem::path> write_variant(const core::Core& core, std::string_view file,
                                                   std::string_view matcher) {
  auto exe = process::current_exe();
  if (!exe) return std::nullopt;
  return write_run_settings_file(core.data_dir, std::string(file), hook_settings_document(*exe, matcher));
}

}  // namespace

Json hook_settings_document(const std::string& engine_program, std::string_view pre_tool_matcher) {
  std::string command = text::shell_quote(engine_program) + " hook check";
  Json hooks = Json::object();
  hooks["PreToolUse"] = hook_group(pre_tool_matcher, command, 600);
  hooks["PostToolUse"] = hook_group("Bash", command, 10);
  hooks["PostToolUseFailure"] = hook_group("Bash", command, 10);
  Json doc = Json::object();
  doc["hooks"] = std::move(hooks);
  return doc;
}

std::optional<std::filesystem::path> write_run_settings_file(const std::filesystem::path& data_dir,
                                                             const std::string& file_name, const Json& document) {
  return write_launch_file(data_dir, file_name, json::write_sorted(document));
}

std::optional<std::filesystem::path> write_hook_settings(const core::Core& core, bool is_codex) {
  if (is_codex) return std::nullopt;
  return write_variant(core, kHookSettingsFile, kHookMatcher);
}

std::optional<std::filesystem::path> write_no_tools_hook_settings(const core::Core& core) {
  return write_variant(core, kNoToolsSettingsFile, kNoToolsMatcher);
}

}  // namespace pellakin::turn
