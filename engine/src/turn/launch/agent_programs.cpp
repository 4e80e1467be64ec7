#include "engine/src/turn/launch/agent_programs.hpp"

#include <algorithm>

#include "base/json/json.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/core/user_programs.hpp"
#include "engine/src/providers/provider_resolution.hpp"

namespace pellakin::turn {

std::vector<std::string> agent_programs(core::Core& core) {
  std::string path = core.child_path.snapshot();
  if (path.empty()) path = rt::discover_login_path();
  std::vector<std::string> out;
  const core::UserPrograms lookup(path);
  auto add = [&](std::string_view program) {
    auto found = lookup.find(program);
    if (found && std::find(out.begin(), out.end(), *found) == out.end()) out.push_back(std::move(*found));
  };
  add(core.claude_program);
  add(core.codex_program);
  for (const auto& builtin : providers::builtin_acp_agents()) add(builtin.command);
  core.with_reader([&](sqlite::Database& db) {
    auto st = db.prepare("SELECT command, args_json FROM custom_providers WHERE kind = 'acp' AND command IS NOT NULL");
    if (!st) return;
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      if (auto command = st->opt_text(0)) add(*command);
      auto args = json::parse(st->opt_text(1).value_or("[]"));
      if (!args || !args->is_array()) continue;
      // A script it is given runs as the program does (`node /opt/agent/agent.mjs`).
      for (const auto& a : *args) {
        if (!a.is_string()) continue;
        std::string script = a.get<std::string>();
        if (script.starts_with("/") && std::find(out.begin(), out.end(), script) == out.end()) out.push_back(std::move(script));
      }
    }
  });
  return out;
}

}  // namespace pellakin::turn
