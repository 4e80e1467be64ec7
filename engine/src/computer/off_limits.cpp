#include "engine/src/computer/off_limits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text/char_class.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/computer/clip_one_line.hpp"

namespace pellakin::computer {
namespace {

// Besides the desktop names of the other platform, the terminals, keyrings and settings apps of
// Linux desktops.
constexpr std::array<std::string_view, 57> kOffLimitsNames = {
    "terminal", "iterm", "iterm2", "warp", "ghostty", "kitty", "alacritty", "wezterm", "wezterm-gui", "hyper",
    "tabby", "script editor", "automator", "shortcuts", "activity monitor", "console", "system settings",
    "system preferences", "keychain access", "passwords", "1password", "bitwarden", "lastpass", "dashlane",
    "keepassxc", "proton pass", "corvessa", "pellakin", "osascript", "script menu", "visual studio code", "code",
    "vscodium", "cursor", "windsurf", "zed", "xcode", "nova", "sublime text", "android studio", "python launcher",
    "script debugger", "orca",
    "gnome-terminal", "konsole", "xterm", "xfce4-terminal", "tilix", "terminator", "lxterminal", "foot", "urxvt",
    "seahorse", "gnome-keyring", "kwalletmanager", "gnome-control-center", "systemsettings"};

constexpr std::array<std::string_view, 37> kOffLimitsBundleIds = {
    "com.apple.terminal", "com.googlecode.iterm2", "dev.warp.warp-stable", "com.mitchellh.ghostty",
    "net.kovidgoyal.kitty", "org.alacritty", "io.alacritty", "com.github.wez.wezterm", "co.zeit.hyper", "org.tabby",
    "com.apple.scripteditor2", "com.apple.automator", "com.apple.shortcuts", "com.apple.activitymonitor",
    "com.apple.console", "com.apple.systempreferences", "com.apple.settings", "com.apple.keychainaccess",
    "com.apple.passwords", "com.bitwarden.desktop", "com.lastpass.lastpassmacdesktop", "org.keepassxc.keepassxc",
    "me.proton.pass.electron", "app.corvessa.desktop", "com.pellakin.app", "com.pellakin", "com.apple.systemevents",
    "com.microsoft.vscode", "com.vscodium", "com.todesktop.230313mzl4w4u92", "com.exafunction.windsurf",
    "dev.zed.zed", "com.apple.dt.xcode", "com.panic.nova", "com.sublimetext.4", "com.google.android.studio",
    "org.python.pythonlauncher"};

constexpr std::array<std::string_view, 20> kOffLimitsNameWords = {
    "vscode", "sublimetext", "com.apple.dt.xcode", "jetbrains", "intellij", "pycharm", "webstorm",
    "scriptdebugger", "corvessa", "pellakin", "1password", "agilebits", "bitwarden", "lastpass", "dashlane",
    "keepass", "proton pass", "iterm", "wezterm", "ghostty"};

constexpr std::array<std::string_view, 7> kShellSettingsNames = {
    "terminal", "iterm", "iterm2", "script editor", "system settings", "system preferences", "keychain access"};
constexpr std::array<std::string_view, 5> kShellSettingsBundleIds = {
    "com.apple.terminal", "com.googlecode.iterm2", "com.apple.scripteditor2", "com.apple.systempreferences",
    "com.apple.keychainaccess"};

struct ReasonRow {
  std::vector<std::string_view> words;
  std::string_view reason;
};

const std::array<ReasonRow, 5>& reason_rows() {
  static const std::array<ReasonRow, 5> rows = {{
      {{"corvessa", "pellakin"}, "Corvessa and Pellakin themselves are never touched"},
      {{"password", "keychain", "1password", "agilebits", "bitwarden", "lastpass", "dashlane", "keepass",
        "proton pass", "me.proton.pass", "seahorse", "keyring", "kwallet"},
       "it is a password manager or keychain"},
      {{"system settings", "system preferences", "systempreferences", "com.apple.settings", "control-center",
        "systemsettings"},
       "it is System Settings"},
      {{"terminal", "iterm", "warp", "ghostty", "kitty", "alacritty", "wezterm", "hyper", "tabby", "script",
        "automator", "shortcuts", "activity monitor", "activitymonitor", "console", "osascript", "systemevents",
        "pythonlauncher", "python launcher", "konsole", "xterm", "tilix", "foot", "urxvt"},
       "it is a terminal or script tool"},
      {{"orca", "code", "cursor", "windsurf", "zed", "xcode", "nova", "sublime", "studio", "jetbrains", "intellij",
        "pycharm", "webstorm", "todesktop", "exafunction"},
       "it runs terminals (a code editor or agent app with a built-in terminal)"},
  }};
  return rows;
}

template <std::size_t N>
bool equals_any(std::string_view n, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

template <class List>
bool contains_any(std::string_view n, const List& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return n.find(w) != std::string_view::npos; });
}

std::string off_limits_app_reason(std::string_view name) {
  if (is_engine_app(name)) return "Corvessa and Pellakin themselves are never touched";
  const std::string n = normalize_app_name(name);
  for (const auto& row : reason_rows())
    if (contains_any(n, row.words)) return std::string(row.reason);
  return "it can run commands or reach passwords or payments";
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  return cp >= 0xAA && text::is_letter_or_digit(cp);
}

bool is_bank_word(std::string_view w) {
  for (std::string_view p : {"bank", "paypal", "stripe", "checkout", "payment", "wallet", "billing", "invoice",
                             "coinbase", "binance", "kraken", "cryptocurrenc"})
    if (w.starts_with(p)) return true;
  return w == "crypto";
}

}  // namespace

std::string normalize_app_name(std::string_view name) {
  std::string n = text::to_lower(text::trim(name));
  if (n.size() > 3 && n.ends_with(".app")) n.resize(n.size() - 4);
  return std::string(text::trim(n));
}

bool is_engine_app(std::string_view name) {
  const std::string n = normalize_app_name(name);
  return n == "pellakin" || n == "com.pellakin" || n == "com.pellakin.app";
}

bool mentions_own_product(std::string_view t) { return text::to_lower(t).find("corvessa") != std::string::npos; }

bool is_shell_or_settings_app(std::string_view name) {
  const std::string n = normalize_app_name(name);
  return equals_any(n, kShellSettingsNames) || equals_any(n, kShellSettingsBundleIds);
}

bool is_off_limits_app(std::string_view name) {
  const std::string n = normalize_app_name(name);
  if (n.empty()) return false;
  if (equals_any(n, kOffLimitsNames) || equals_any(n, kOffLimitsBundleIds)) return true;
  if (contains_any(n, kOffLimitsNameWords)) return true;
  if (is_shell_or_settings_app(name)) return true;
  return is_engine_app(name);
}

std::vector<std::string> text_words(std::string_view t) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < t.size()) {
    char32_t cp = text::next_code_point(t, pos);
    if (is_word_char(cp)) {
      text::append_code_point(current, cp);
    } else if (!current.empty()) {
      words.push_back(text::to_lower(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(text::to_lower(current));
  return words;
}

std::optional<std::string> bank_word(std::string_view t) {
  for (auto& w : text_words(t))
    if (is_bank_word(w)) return std::move(w);
  return std::nullopt;
}

std::optional<std::string> off_limits_reason(const std::vector<std::string>& names,
                                             const std::vector<std::string>& titles,
                                             const std::optional<std::string>& cleared) {
  for (const auto& name : names) {
    if (text::trim(name).empty()) continue;
    if (is_off_limits_app(name))
      return fmt::format("{} is off limits to assistants: {}", clip_one_line(name, 60), off_limits_app_reason(name));
    if (auto w = bank_word(name)) return fmt::format("{} looks like a bank or payment app (\"{}\")", clip_one_line(name, 60), *w);
  }
  for (const auto& title : titles) {
    if (mentions_own_product(title) && (!cleared || *cleared != title)) return "a Corvessa window is in front";
    if (auto w = bank_word(title))
      return fmt::format("the window \"{}\" looks like a bank or payment page (\"{}\")", clip_one_line(title, 60), *w);
  }
  return std::nullopt;
}

bool is_secure_field(const SnapshotNode& node) {
  if (node.secure || text::ascii_lower(node.role) == "axsecuretextfield") return true;
  const std::string all = text::to_lower(node.name + " " + node.role + " " + node.placeholder.value_or(""));
  for (std::string_view word : {"password", "passwd", "passcode", "secret", "token", "card number", "cardnumber"}) {
    if (all.find(word) != std::string::npos) return true;
  }
  auto words = text_words(all);
  return std::find(words.begin(), words.end(), "otp") != words.end();
}

}  // namespace pellakin::computer
