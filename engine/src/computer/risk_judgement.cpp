#include "engine/src/computer/risk_judgement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "engine/src/computer/action_words.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/off_limits.hpp"

namespace pellakin::computer {
namespace {

constexpr std::array<std::string_view, 13> kLabelWords{"send",     "submit",   "post",    "publish", "pay",
                                                       "buy",      "purchase", "checkout", "delete", "erase",
                                                       "transfer", "withdraw", "install"};
constexpr std::array<std::string_view, 9> kLabelPhrases{"place order",    "order now",       "confirm purchase",
                                                        "confirm order",  "remove account",  "sign out of all",
                                                        "run as administrator", "empty trash", "check out"};
constexpr std::array<std::string_view, 4> kPermissionDialogs{"securityagent", "usernotificationcenter",
                                                             "coreservicesuiagent", "universalaccessauthwarn"};
constexpr std::array<std::string_view, 4> kShellControlKeys{"c", "d", "z", "\\"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::vector<std::string> split_spaces(std::string_view phrase) { return text_words(phrase); }

std::optional<std::string> label_match(const std::string& label, const std::optional<std::string>& target_app) {
  const auto words = text_words(label);
  if (words.empty()) return std::nullopt;
  if (in(kLabelWords, words[0])) return words[0];
  for (std::string_view phrase : kLabelPhrases) {
    const auto parts = split_spaces(phrase);
    if (parts.size() <= words.size() && std::equal(parts.begin(), parts.end(), words.begin())) return std::string(phrase);
  }
  if (words.size() == 1 && words[0] == "order") return std::string("order");
  const bool allow = words[0] == "allow" || (words.size() >= 2 && words[0] == "always" && words[1] == "allow");
  if (allow && target_app) {
    const std::string app = normalize_app_name(*target_app);
    for (std::string_view dialog : kPermissionDialogs)
      if (app.find(dialog) != std::string::npos) return std::string("allow");
  }
  return std::nullopt;
}

// On Linux one Control key stands for both cmd and ctrl.
constexpr bool kCtrlIsCmd =
#if defined(__APPLE__)
    false;
#else
    true;
#endif

std::optional<std::string> key_reason(const std::string& keys, const std::optional<std::string>& target) {
  const ActionKeys combo = parse_action_keys(keys);
  const bool ctrl = combo.modifiers.contains("ctrl");
  const bool cmd = combo.modifiers.contains("cmd") || (kCtrlIsCmd && ctrl);
  const bool alt = combo.modifiers.contains("alt");
  const std::string& key = combo.key;
  const bool delete_key = key == "delete" || key == "forwarddelete";
  const std::string app = target ? normalize_app_name(*target) : std::string();
  if (cmd && alt && key == "escape") return "it opens Force Quit";
  if (combo.modifiers.contains("cmd") && ctrl && key == "q") return "it locks the screen";
  if (cmd && key == "q") return "it quits an app";
  if (cmd && delete_key) return "it deletes the selection or empties something";
  if (!cmd && delete_key && (app == "finder" || app == "com.apple.finder")) return "it deletes the selection in Finder";
  if (ctrl && in(kShellControlKeys, key) && target && is_shell_or_settings_app(*target)) return "it is a shell control key";
  if (key == "return" && target && is_messaging_app(*target)) return "it sends the message";
  return std::nullopt;
}

}  // namespace

const char* action_class_name(ActionClass c) {
  switch (c) {
    case ActionClass::read: return "read";
    case ActionClass::input: return "input";
    case ActionClass::dangerous: return "dangerous";
  }
  return "input";
}

bool is_pointer_action(const ComputerAction& action) { return std::holds_alternative<act::Mouse>(action); }

bool is_element_action(const ComputerAction& action) {
  return std::holds_alternative<act::Click>(action) || std::holds_alternative<act::SetValue>(action) ||
         std::holds_alternative<act::Scroll>(action);
}

bool is_real_mouse_action(const ComputerAction& action) {
  if (is_pointer_action(action)) return true;
  const auto* click = std::get_if<act::Click>(&action);
  return click && click->physical;
}

std::optional<std::string> action_target_app(const ComputerAction& action, const RiskContext& context) {
  if (is_element_action(action) || is_pointer_action(action))
    return context.target_app ? context.target_app : std::optional<std::string>(context.app_in_front);
  if (std::holds_alternative<act::Key>(action) || std::holds_alternative<act::Type>(action))
    return context.app_in_front;
  if (const auto* open = std::get_if<act::OpenApp>(&action)) return open->app;
  return std::nullopt;
}

RiskVerdict judge_computer_risk(const ComputerAction& action, const RiskContext& context,
                                const std::optional<SnapshotNode>& element, const std::optional<SnapshotNode>& focused) {
  RiskVerdict verdict;
  if (is_read_action(action)) {
    verdict.klass = ActionClass::read;
    return verdict;
  }
  const bool keys_or_typing = std::holds_alternative<act::Key>(action) || std::holds_alternative<act::Type>(action);
  const auto target = action_target_app(action, context);
  if (target) {
    if (is_engine_app(*target))
      verdict.refusal = std::string(keys_or_typing ? kOwnAppInFrontRefusal : kOwnWindowOffLimits);
    if (is_shell_or_settings_app(*target)) verdict.reasons.push_back(fmt::format("{} can run commands or change settings", *target));
  }
  const bool set_value = std::holds_alternative<act::SetValue>(action);
  if ((std::holds_alternative<act::Click>(action) || set_value) && element) {
    if (auto match = label_match(element->name, context.target_app ? context.target_app : target))
      verdict.reasons.push_back(fmt::format("the target is labelled \"{}\"", *match));
    if (set_value && is_secure_field(*element) && !verdict.refusal) verdict.refusal = std::string(kSecureFieldRefusal);
  } else if (const auto* key = std::get_if<act::Key>(&action)) {
    if (auto reason = key_reason(key->keys, target)) verdict.reasons.push_back(*reason);
  } else if (const auto* type = std::get_if<act::Type>(&action)) {
    if (focused && is_secure_field(*focused) && !verdict.refusal) verdict.refusal = std::string(kSecureFieldRefusal);
    if (type->text.find_first_of("\r\n") != std::string::npos && target && is_messaging_app(*target))
      verdict.reasons.push_back("a new line sends the message");
  } else if (const auto* url = std::get_if<act::OpenUrl>(&action)) {
    if (auto problem = check_http_url(url->url)) verdict.reasons.push_back(*problem);
  } else if (const auto* mouse = std::get_if<act::Mouse>(&action)) {
    const bool pressing = mouse->kind != act::MouseKind::move && mouse->kind != act::MouseKind::scroll;
    if (pressing) {
      if (mouse->why)
        if (auto match = find_risky_words(*mouse->why))
          verdict.reasons.push_back(fmt::format("the action is described as \"{}\"", *match));
      if (auto match = find_risky_words(context.window_title))
        verdict.reasons.push_back(
            fmt::format("the window \"{}\" mentions \"{}\"", clip_one_line(context.window_title, 60), *match));
    }
  }
  if (auto word = bank_word(context.window_title))
    verdict.reasons.push_back(fmt::format("the window \"{}\" looks like a bank or payment page (\"{}\")",
                                          clip_one_line(context.window_title, 60), *word));
  if (const auto* mouse = std::get_if<act::Mouse>(&action); mouse && mouse->kind == act::MouseKind::move)
    verdict.reasons.clear();
  verdict.reasons.erase(std::unique(verdict.reasons.begin(), verdict.reasons.end()), verdict.reasons.end());
  verdict.klass = verdict.reasons.empty() ? ActionClass::input : ActionClass::dangerous;
  return verdict;
}

}  // namespace pellakin::computer
