#include "engine/src/computer/action_words.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/computer/off_limits.hpp"

namespace pellakin::computer {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kKeyAliases{{
    {"cmd", "cmd"},         {"command", "cmd"},
    {"meta", "cmd"},        {"super", "cmd"},
    {"\u2318", "cmd"},      {"ctrl", "ctrl"},
    {"control", "ctrl"},    {"^", "ctrl"},
    {"\u2303", "ctrl"},     {"alt", "alt"},
    {"opt", "alt"},         {"option", "alt"},
    {"\u2325", "alt"},      {"shift", "shift"},
    {"\u21E7", "shift"},    {"fn", "fn"},
    {"function", "fn"},     {"delete", "delete"},
    {"del", "delete"},      {"backspace", "delete"},
    {"\u232B", "delete"},   {"forwarddelete", "forwarddelete"},
    {"forward delete", "forwarddelete"}, {"\u2326", "forwarddelete"},
    {"escape", "escape"},   {"esc", "escape"},
    {"return", "return"},   {"enter", "return"},
    {"\u21A9", "return"},
}};

constexpr std::array<std::string_view, 5> kModifierNames{"cmd", "ctrl", "alt", "shift", "fn"};

constexpr std::array<std::string_view, 11> kMessagingWords{"mail",     "messages", "imessage", "messenger",
                                                           "slack",    "discord",  "telegram", "whatsapp",
                                                           "signal",   "teams",    "outlook"};
constexpr std::array<std::string_view, 15> kRiskyWords{"send",     "submit",   "post",    "publish", "pay",
                                                       "buy",      "purchase", "checkout", "delete", "erase",
                                                       "transfer", "withdraw", "install", "quit",    "uninstall"};
const std::vector<std::vector<std::string_view>>& risky_phrases() {
  static const std::vector<std::vector<std::string_view>> phrases{
      {"place", "order"},  {"order", "now"},  {"confirm", "purchase"},         {"confirm", "order"},
      {"remove", "account"}, {"sign", "out", "of", "all"}, {"run", "as", "administrator"},
      {"empty", "trash"},  {"check", "out"}};
  return phrases;
}

bool contains(const ScreenWindow& w, int32_t x, int32_t y) {
  if (!w.bounds) return false;
  const auto& b = *w.bounds;
  return int64_t{x} >= b.x && int64_t{x} < int64_t{b.x} + b.width && int64_t{y} >= b.y &&
         int64_t{y} < int64_t{b.y} + b.height;
}

}  // namespace

ActionKeys parse_action_keys(std::string_view keys) {
  ActionKeys combo;
  for (auto part : text::split(keys, '+')) {
    std::string piece = text::to_lower(text::trim(part));
    for (const auto& [written, canonical] : kKeyAliases)
      if (piece == written) {
        piece = std::string(canonical);
        break;
      }
    if (std::find(kModifierNames.begin(), kModifierNames.end(), piece) != kModifierNames.end())
      combo.modifiers.insert(piece);
    else if (!piece.empty())
      combo.key = std::move(piece);
  }
  return combo;
}

std::optional<std::string> check_http_url(std::string_view url) {
  const std::string lowered = text::to_lower(text::trim(url));
  if (lowered.starts_with("http://") || lowered.starts_with("https://")) return std::nullopt;
  return "the URL is not http or https";
}

bool is_messaging_app(std::string_view app) {
  for (const auto& word : text_words(normalize_app_name(app)))
    if (std::find(kMessagingWords.begin(), kMessagingWords.end(), word) != kMessagingWords.end()) return true;
  return false;
}

std::optional<std::string> find_risky_words(std::string_view text) {
  const auto words = text_words(text);
  for (const auto& word : words)
    if (std::find(kRiskyWords.begin(), kRiskyWords.end(), word) != kRiskyWords.end()) return word;
  for (const auto& phrase : risky_phrases()) {
    if (phrase.size() > words.size()) continue;
    for (std::size_t i = 0; i + phrase.size() <= words.size(); ++i) {
      if (!std::equal(phrase.begin(), phrase.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) continue;
      std::string joined;
      for (const auto& w : phrase) joined += (joined.empty() ? "" : " ") + std::string(w);
      return joined;
    }
  }
  return std::nullopt;
}

const ScreenWindow* window_at_point(const std::vector<ScreenWindow>& windows, int32_t x, int32_t y) {
  auto usable = [&](const ScreenWindow& w) { return !is_overlay_title(w.title) && contains(w, x, y); };
  const bool unordered = std::any_of(windows.begin(), windows.end(), [](const auto& w) { return !w.from_system_list; });
  if (unordered)
    for (const auto& w : windows)
      if (w.focused && usable(w)) return &w;
  for (const auto& w : windows)
    if (usable(w)) return &w;
  return nullptr;
}

bool point_on_own_window(const std::vector<ScreenWindow>& windows, int32_t x, int32_t y) {
  if (windows.empty()) return false;
  const bool unordered = std::any_of(windows.begin(), windows.end(), [](const auto& w) { return !w.from_system_list; });
  if (unordered)
    return std::any_of(windows.begin(), windows.end(), [&](const ScreenWindow& w) {
      return is_engine_app(w.app_name) && !is_overlay_title(w.title) && contains(w, x, y);
    });
  const ScreenWindow* at = window_at_point(windows, x, y);
  return at && is_engine_app(at->app_name);
}

}  // namespace pellakin::computer
