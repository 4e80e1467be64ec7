#include "engine/src/automation/cloudflared_lookup.hpp"

#include <cstdlib>

#include "base/fs/file_info.hpp"
#include "base/process/lookup.hpp"
#include "engine/src/automation/server_state.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::automation {

bool is_usable_program(const std::filesystem::path& path) { return fs::tool_file_executable(path.string()); }

std::filesystem::path tools_cloudflared_path(const std::filesystem::path& data_dir) {
  return data_dir / "tools" / "cloudflared";
}

std::optional<std::filesystem::path> find_cloudflared(const std::filesystem::path& data_dir) {
  if (auto tools = tools_cloudflared_path(data_dir); is_usable_program(tools)) return tools;
  if (const char* env = std::getenv("PELLAKIN_CLOUDFLARED_BIN"); env && *env && is_usable_program(env)) {
    return std::filesystem::path(env);
  }
  if (const char* path = std::getenv("PATH")) {
    if (auto found = process::find_executable("cloudflared", path)) return std::filesystem::path(*found);
  }
  for (const char* p : {"/opt/homebrew/bin/cloudflared", "/usr/local/bin/cloudflared"}) {
    if (is_usable_program(p)) return std::filesystem::path(p);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_cloudflared(AutomationServerState& state) {
  std::optional<std::filesystem::path> recorded;
  {
    std::lock_guard hold(state.cloudflared_mutex);
    recorded = state.cloudflared_path;
  }
  if (recorded) return is_usable_program(*recorded) ? recorded : std::nullopt;
  return find_cloudflared(state.core->data_dir);
}

}  // namespace pellakin::automation
