#include "desktop/src/video/capture/permissions.hpp"

#include <fmt/format.h>

#include <cctype>

#include "base/text/utf8.hpp"

namespace pellakin::desktop::video::capture {

const std::array<CapturePermissionRow, 5>& capture_permission_table() {
  static constexpr std::array<CapturePermissionRow, 5> rows = {{
      {"screen", "ScreenCapture", "kTCCServiceScreenCapture"},
      {"accessibility", "Accessibility", "kTCCServiceAccessibility"},
      {"input", "ListenEvent", "kTCCServiceListenEvent"},
      {"microphone", "Microphone", "kTCCServiceMicrophone"},
      {"camera", "Camera", "kTCCServiceCamera"},
  }};
  return rows;
}

const CapturePermissionRow* find_capture_permission(std::string_view key) {
  for (const auto& row : capture_permission_table())
    if (row.key == key) return &row;
  return nullptr;
}

std::string_view permission_state_text(PermissionState state) {
  switch (state) {
    case PermissionState::granted: return "granted";
    case PermissionState::denied: return "denied";
    case PermissionState::not_asked: return "notAsked";
    case PermissionState::relaunch_needed: return "relaunchNeeded";
    case PermissionState::unknown: break;
  }
  return "unknown";
}

PermissionState combine_permission_readings(PermissionState live, std::optional<int> store) {
  using P = PermissionState;
  if (!store || *store < 0 || *store > 2) return live;
  const int s = *store;
  switch (live) {
    case P::granted: return s == 1 ? P::relaunch_needed : P::granted;
    case P::denied: return s == 0 ? P::relaunch_needed : P::denied;
    case P::not_asked: return s == 0 ? P::relaunch_needed : P::not_asked;
    default: return s == 0 ? P::granted : s == 1 ? P::denied : P::not_asked;
  }
}

bool valid_bundle_identifier(std::string_view id) {
  if (id.empty() || id.size() > 155 || id.find('.') == std::string_view::npos) return false;
  if (id.front() == '.' || id.front() == '-') return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '-' || c == '.') || c > 0x7f) return false;
  return true;
}

Result<std::vector<PermissionReset>> plan_permission_resets(const std::vector<std::string>& keys,
                                                            std::string_view bundle_id) {
  std::vector<PermissionReset> plan;
  for (const auto& key : keys) {
    const auto* row = find_capture_permission(key);
    if (!valid_bundle_identifier(bundle_id) || !row) return failf("Unknown permission: {}", key);
    plan.push_back({std::string(row->reset_service), {"reset", std::string(row->reset_service), std::string(bundle_id)}});
  }
  return plan;
}

std::string permission_reset_failure(std::string_view service, std::string_view why) {
  return fmt::format("Could not reset {}: {}", service, text::first_chars(text::trim(why), 300));
}

}  // namespace pellakin::desktop::video::capture
