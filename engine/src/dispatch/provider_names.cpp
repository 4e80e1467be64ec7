#include "engine/src/dispatch/provider_names.hpp"

#include <array>
#include <string>

namespace pellakin::dispatch {

bool provider_resolves(core::Core& core, std::string_view name) {
  static constexpr std::array<std::string_view, 11> builtin = {"claude",   "codex", "gemini", "cursor",
                                                               "opencode", "cline", "grok",   "vibe",
                                                               "copilot",  "devin", "kimi"};
  for (auto b : builtin)
    if (name == b) return true;
  return core.with_db([&](sqlite::Database& db) {
    auto st = db.query("SELECT kind, command, base_url FROM custom_providers WHERE id = ?1", std::string(name));
    if (!st) return false;
    auto row = st->step();
    if (!row || !*row) return false;
    std::string kind = st->text(0);
    if (kind == "acp") return !st->is_null(1);
    if (kind == "endpoint") return !st->is_null(2);
    return false;
  });
}

}  // namespace pellakin::dispatch
