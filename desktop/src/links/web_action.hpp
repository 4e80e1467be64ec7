#pragma once
// What an address of the application's own scheme "corvessa" asks for. The service's pages ask
// for actions this way; the same addresses from outside (deep links) are refused.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pellakin::desktop {

inline constexpr std::string_view kLinkScheme = "corvessa";

enum class AppTab { Today = 0, Focus = 1, Tracking = 2, Agents = 3, Voice = 4 };

struct WebAction {
  enum class Kind { VoiceNote = 0, ShowTab = 1, SyncNow = 2, RunnerEnable = 3, RunnerDisable = 4, UpdateInstall = 5, UpdateLater = 6 };
  Kind kind = Kind::SyncNow;
  std::optional<std::string> project;  // VoiceNote: a UUID in lower case
  AppTab tab = AppTab::Today;          // ShowTab
  std::string code;                    // RunnerEnable: 43 characters
  std::string key;                     // UpdateInstall, UpdateLater: 32 lower-case hex digits
  bool operator==(const WebAction&) const = default;
};

enum class WebActionRefusal { NotTheMainWindow = 0, NotOnTheDashboard = 1, NotTheBanner = 2 };
// The refusal's name as log lines print it.
std::string_view refusal_name(WebActionRefusal refusal);

// Nothing when `url` is no web action (every rule is exact: host, path, query).
std::optional<WebAction> parse_web_action(std::string_view url);
// The scheme is "corvessa" and the host "runner".
bool is_runner_link(std::string_view url);

}  // namespace pellakin::desktop
