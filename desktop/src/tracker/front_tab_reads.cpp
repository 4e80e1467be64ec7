#include "desktop/src/tracker/front_tab_reads.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"

namespace pellakin::desktop::tracker {

std::string_view automation_grant_text(AutomationGrant grant) {
  switch (grant) {
    case AutomationGrant::granted: return "granted";
    case AutomationGrant::not_asked: return "not_asked";
    case AutomationGrant::denied: return "denied";
    case AutomationGrant::not_running: return "not_running";
    case AutomationGrant::unknown: break;
  }
  return "unknown";
}

AutomationGrant automation_grant_for_status(std::optional<int32_t> status) {
  if (!status) return AutomationGrant::unknown;
  switch (*status) {
    case 0: return AutomationGrant::granted;
    case -1744: return AutomationGrant::not_asked;
    case -1743: return AutomationGrant::denied;
    case -600: return AutomationGrant::not_running;
    default: return AutomationGrant::unknown;
  }
}

AutomationGrant automation_grant(TrackerPlatform& platform, const std::string& bundle_id, bool ask) {
  return automation_grant_for_status(platform.automation_permission_status(bundle_id, ask));
}

std::optional<ObjectSpecifier> front_window_specifier() {
  ObjectSpecifier out;
  out.steps.push_back({*four_char_code("cwin"), *four_char_code("indx"), 1, 0});
  return out;
}

std::optional<ObjectSpecifier> property_specifier(std::string_view code, std::optional<ObjectSpecifier> container) {
  const auto property = four_char_code(code);
  if (!property || !container) return std::nullopt;
  container->steps.push_back({*four_char_code("prop"), *four_char_code("prop"), 0, *property});
  return container;
}

std::optional<std::string> apple_event_get_text(TrackerPlatform& platform, const std::string& bundle_id,
                                                std::optional<ObjectSpecifier> specifier) {
  if (!specifier || bundle_id.empty()) return std::nullopt;
  auto reply = platform.send_get_data(bundle_id, *specifier);
  if (reply.send_status != 0 || reply.error_number || !reply.direct_text) return std::nullopt;
  auto& text = *reply.direct_text;
  if (text.empty() || text.size() > kAppleEventTextLimit || !text::is_valid_utf8(text)) return std::nullopt;
  return std::move(text);
}

std::optional<std::string> ax_string_attribute(TrackerPlatform& platform, const AxElement& element,
                                               std::string_view name) {
  auto value = platform.ax_copy_attribute(element, name);
  if (!value) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&*value)) return std::move(*text);
  return std::nullopt;
}

FocusedWindowTexts focused_window_texts(TrackerPlatform& platform, const FrontApp& app) {
  FocusedWindowTexts out;
  const auto focused = platform.ax_copy_attribute(AxElement{app.pid, 0}, "AXFocusedWindow");
  const auto* window = focused ? std::get_if<AxElement>(&*focused) : nullptr;
  if (!window) return out;
  out.title = ax_string_attribute(platform, *window, "AXTitle");
  out.document = ax_string_attribute(platform, *window, "AXDocument");
  return out;
}

void forget_unsettled_grants(GrantCache& cache) {
  for (auto& [id, probe] : cache)
    if (probe.grant != AutomationGrant::granted) probe.due = true;
}

}  // namespace pellakin::desktop::tracker
