#include "engine/src/pipeline/cooldowns.hpp"

#include <utility>

#include "base/core/clock.hpp"

namespace pellakin::pipeline {

int64_t cooldown_until(LimitSignal signal, std::optional<int64_t> reset_at_ms, int64_t now_ms) {
  if (reset_at_ms && *reset_at_ms > now_ms && *reset_at_ms - now_ms <= reset_horizon_ms)
    return *reset_at_ms + cooldown_after_reset_ms;
  return now_ms + (signal == LimitSignal::usage_limit ? cooldown_usage_limit_ms : cooldown_overload_ms);
}

void enter_cooldown(core::Core& core, std::string_view provider, std::string_view model, int64_t until_ms) {
  std::pair<std::string, std::string> key{std::string(provider), std::string(model)};
  core.model_cooldowns.with([&](core::CooldownMap& table) { table[std::move(key)] = until_ms; });
}

bool cooldown_active(core::Core& core, std::string_view provider, std::string_view model) {
  std::pair<std::string, std::string> key{std::string(provider), std::string(model)};
  return core.model_cooldowns.with([&](const core::CooldownMap& table) {
    auto it = table.find(key);
    return it != table.end() && now_unix_ms() < it->second;
  });
}

}  // namespace pellakin::pipeline
