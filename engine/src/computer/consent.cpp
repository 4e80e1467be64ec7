#include "engine/src/computer/consent.hpp"

#include <chrono>

#include "engine/src/computer/tool_states.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::computer {
namespace {

// The helper search runs an integrity check, so its answer is kept for 30 s.
bool helper_present_cached(core::Core& core, ComputerBackend* backend) {
  auto& cache = tool_states(core).helper_presence;
  const auto now = std::chrono::steady_clock::now();
  auto known = cache.with([&](auto& slot) -> std::optional<bool> {
    if (!slot || elapsed_ms(slot->checked_at, now) / 1000 > 29) return std::nullopt;
    return slot->present;
  });
  if (known) return *known;
  const bool present = backend && backend->helper_available();
  cache.with([&](auto& slot) { slot = HelperPresence{std::chrono::steady_clock::now(), present}; });
  return present;
}

}  // namespace

bool computer_consent_given(core::Core& core) {
  auto value = core.with_db([](sqlite::Database& db) { return db::read_setting(db, "corvessa_computer_use"); });
  return value && *value && **value == "1";
}

std::vector<std::string> computer_missing_permissions(core::Core& core) {
  std::vector<std::string> missing;
  if (!computer_consent_given(core)) missing.push_back("consent");
  auto backend = core.computer.backend;
  PermissionState granted;
  if (backend) {
    if (auto state = backend->permission_state()) granted = *state;
  }
  if (!granted.accessibility) missing.push_back("accessibility");
  if (!granted.screen_recording) missing.push_back("screen_recording");
  if (!helper_present_cached(core, backend.get())) missing.push_back("helper");
  return missing;
}

}  // namespace pellakin::computer
