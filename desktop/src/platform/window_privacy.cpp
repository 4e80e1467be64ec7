#include "desktop/src/platform/window_privacy.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text/utf8.hpp"

namespace pellakin::desktop::platform {
namespace {

constexpr std::string_view kOwnBundlePrefix = "app.corvessa.";

constexpr std::array<std::string_view, 8> kPasswordBundlePrefixes{
    "com.1password.", "com.agilebits.",           "com.bitwarden.",      "com.dashlane.",
    "com.lastpass.",  "com.apple.keychainaccess", "com.apple.passwords", "com.apple.keychain"};

// The two lists the video exclusion and the accessibility watcher used to keep apart, as one.
constexpr std::array<std::string_view, 13> kPasswordAppNames{
    "1password",       "1password 7", "bitwarden",   "dashlane",       "lastpass",
    "keychain access", "passwords",   "trousseau d'accès", "mots de passe", "keepassxc",
    "enpass",          "nordpass",    "proton pass"};

// Every browser whose front tab the tracker may read is here too, so that its private windows are
// told by the same rule.
constexpr std::array<std::string_view, 11> kBrowserBundlePrefixes{
    "com.apple.safari",           "com.google.chrome",   "org.mozilla.firefox",     "com.microsoft.edgemac",
    "com.brave.browser",          "company.thebrowser.browser", "com.vivaldi.vivaldi", "com.operasoftware.opera",
    "org.chromium.chromium",      "app.zen-browser.zen", "ai.perplexity.comet"};

constexpr std::array<std::string_view, 11> kBrowserAppNames{
    "safari", "google chrome", "firefox", "microsoft edge", "brave browser", "arc", "vivaldi", "opera", "chromium",
    "zen",    "comet"};

constexpr std::array<std::string_view, 13> kPrivateTitleMarkers{
    "private browsing",  "private window",      "incognito",       "inprivate",      "navigation privée",
    "fenêtre privée",    "privater modus",      "privates fenster", "inkognito",     "navegación privada",
    "navigazione anonima", "privénavigatie",    "navegação privada"};

std::string privacy_normalised(std::string_view text) { return text::to_lower(text::trim(text)); }

template <std::size_t N>
bool privacy_starts_with_any(std::string_view text, const std::array<std::string_view, N>& prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return text.starts_with(p); });
}

template <std::size_t N>
bool privacy_equals_any(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::ranges::find(names, text) != names.end();
}

}  // namespace

bool is_browser_window(const WindowDescription& window) {
  const std::string bundle = privacy_normalised(window.bundle_id);
  return (!bundle.empty() && privacy_starts_with_any(bundle, kBrowserBundlePrefixes)) ||
         privacy_equals_any(privacy_normalised(window.app_name), kBrowserAppNames);
}

WindowPrivacy window_privacy(const WindowDescription& window, int32_t own_pid) {
  if (window.pid == own_pid) return WindowPrivacy::own;
  const std::string bundle = privacy_normalised(window.bundle_id);
  const std::string app = privacy_normalised(window.app_name);
  if (bundle.starts_with(kOwnBundlePrefix)) return WindowPrivacy::own;
  if (!bundle.empty() && privacy_starts_with_any(bundle, kPasswordBundlePrefixes)) return WindowPrivacy::password_manager;
  if (privacy_equals_any(app, kPasswordAppNames)) return WindowPrivacy::password_manager;
  if (!is_browser_window(window)) return WindowPrivacy::ordinary;
  const std::string title = privacy_normalised(window.title);
  const bool marked = std::ranges::any_of(kPrivateTitleMarkers, [&](std::string_view m) { return title.contains(m); });
  return marked ? WindowPrivacy::private_browsing : WindowPrivacy::ordinary;
}

std::string app_name_from_wm_class(std::string_view wm_class) {
  std::string name(wm_class);
  std::ranges::replace(name, '-', ' ');
  return name;
}

}  // namespace pellakin::desktop::platform
