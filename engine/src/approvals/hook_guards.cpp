#include "engine/src/approvals/hook_guards.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text/shell_word.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/outbound.hpp"
#include "engine/src/approvals/paths.hpp"
#include "base/text/split.hpp"

namespace pellakin::approvals {
namespace {

const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool all_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool package_manager_heavy(const std::vector<std::string>& a) {
  auto arg = [&](std::size_t i) -> const std::string* { return i < a.size() ? &a[i] : nullptr; };
  if (a.empty()) return false;
  const std::string& a0 = a[0];
  std::optional<std::string> script;
  if (one_of(a0, {"run", "run-script", "exec"})) {
    if (arg(1)) script = a[1];
  } else if (std::size_t n = text::char_count(a0); !(n == 3 || n == 4)) {
    script = a0;
  }
  if (script && (*script == "build" || *script == "tauri" ||
                 (text::char_count(*script) > 5 && script->starts_with("build:")))) {
    return true;
  }
  return a0 == "exec" && arg(1) && one_of(a[1], {"tauri", "next", "vite"}) && arg(2) && a[2] == "build";
}

}  // namespace

Json hook_deny_output(std::string_view reason) {
  Json inner = Json::object();
  inner["hookEventName"] = "PreToolUse";
  inner["permissionDecision"] = "deny";
  inner["permissionDecisionReason"] = std::string(reason);
  Json out = Json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return out;
}

std::optional<std::string> subagent_restriction(const Json* tool_input, const std::optional<std::string>& allowed) {
  if (!allowed) return std::nullopt;
  if (tool_input) {
    const std::string* type = string_member(*tool_input, "subagent_type");
    if (type && !type->empty()) {
      for (const auto& piece : text::split(*allowed, ',')) {
        if (piece == *type) return std::nullopt;
      }
    }
  }
  return fmt::format(
      "Only this subagent can be started here: subagent_type \"{}\". Do not try another type; do the rest with your "
      "own tools.",
      *allowed);
}

bool is_heavy_segment(const std::vector<std::string>& words) {
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "PELLAKIN_HEAVY=1") return true;
    if (is_assignment_word(w) || one_of(w, {"sudo", "time", "nice", "nohup", "env", "command", "exec", "caffeinate"})) {
      continue;
    }
    if (i > 0 && (w.empty() || w.starts_with('-') || all_digits(w))) continue;
    break;
  }
  if (i >= words.size()) return false;
  std::string program(program_name(text::ascii_lower(words[i])));
  std::vector<std::string> a;
  for (std::size_t j = i + 1; j < words.size(); ++j) {
    std::string w = text::ascii_lower(words[j]);
    if (one_of(w, {"--filter", "-f", "--dir", "-c", "--prefix", "--workspace", "-w", "--cwd"})) {
      ++j;
      continue;
    }
    if (w.starts_with('-') || w.starts_with('+')) continue;
    a.push_back(std::move(w));
  }
  auto a0_is = [&](std::initializer_list<std::string_view> list) { return !a.empty() && one_of(a[0], list); };
  auto a1_is = [&](std::initializer_list<std::string_view> list) { return a.size() > 1 && one_of(a[1], list); };
  if (program == "xcodebuild" || program == "swift-build") return true;
  if (program == "cargo") return a0_is({"b", "r", "t", "run", "test", "build", "bench", "tauri", "install"});
  if (one_of(program, {"next", "vite", "tauri", "swift", "docker-compose"})) return a0_is({"build"});
  if (program == "docker" || program == "podman") {
    return a0_is({"build"}) || (a0_is({"compose", "buildx"}) && a1_is({"build"}));
  }
  if (program == "npx" || program == "bunx") return a0_is({"tauri", "next", "vite"}) && a1_is({"build"});
  if (one_of(program, {"npm", "pnpm", "yarn", "bun"})) return package_manager_heavy(a);
  return false;
}

std::optional<std::string> heavy_build_guard(std::optional<std::string> prior, std::string_view tool_name,
                                             const Json& tool_input, const Json& event, const HeavyBuildLockCalls& lock) {
  if (prior) return prior;
  if (tool_name != "Bash") return std::nullopt;
  const std::string* command = string_member(tool_input, "command");
  if (!command) return std::nullopt;
  auto segments = text::split_shell_commands(*command, text::ShellReading::programs);
  if (std::none_of(segments.begin(), segments.end(), is_heavy_segment)) return std::nullopt;
  const std::string* tool_use_id = string_member(event, "tool_use_id");
  if (!tool_use_id || !lock.acquire) return std::nullopt;
  const std::string* session = string_member(event, "session_id");
  return lock.acquire(*tool_use_id, session ? *session : std::string());
}

HookEnv HookEnv::from_process() {
  HookEnv env;
  env.no_tools = std::getenv("PELLAKIN_NO_TOOLS") != nullptr;
  if (!env.no_tools) {
    const char* only = std::getenv("PELLAKIN_ONLY_SUBAGENTS");
    if (only && text::is_valid_utf8(only)) env.only_subagents = only;
  }
  return env;
}

std::optional<std::string> hook_answer(std::optional<std::string_view> input, const HookEnv& env,
                                       const HeavyBuildLockCalls& lock) {
  auto deny = [](std::string_view reason) { return json::write_sorted(hook_deny_output(reason)); };
  if (!input) return env.no_tools ? std::optional(deny(no_tools_reason)) : std::nullopt;
  auto parsed = json::parse(*input);
  if (env.no_tools) {
    const std::string* name = parsed ? string_member(*parsed, "hook_event_name") : nullptr;
    if (name && *name != "PreToolUse") return std::nullopt;
    return deny(no_tools_reason);
  }
  if (!parsed) return env.only_subagents ? std::optional(deny(subagent_unchecked_reason)) : std::nullopt;
  const Json& event = *parsed;
  const std::string* name = string_member(event, "hook_event_name");
  const std::string* tool = string_member(event, "tool_name");
  if (!name || !tool) return std::nullopt;
  auto input_it = event.find("tool_input");
  const Json* tool_input = input_it != event.end() ? &*input_it : nullptr;
  if (*name == "PreToolUse") {
    std::optional<std::string> reason;
    if (*tool == "Agent" || *tool == "Task") {
      reason = subagent_restriction(tool_input, env.only_subagents);
    } else if (tool_input) {
      reason = heavy_build_guard(outbound_refusal(*tool, *tool_input), *tool, *tool_input, event, lock);
    }
    return reason ? std::optional(deny(*reason)) : std::nullopt;
  }
  if (*name == "PostToolUse" || *name == "PostToolUseFailure") {
    const std::string* id = string_member(event, "tool_use_id");
    if (*tool == "Bash" && id && lock.release) lock.release(*id);
  }
  return std::nullopt;
}

}  // namespace pellakin::approvals
