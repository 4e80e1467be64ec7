#include "engine/src/db/settings.hpp"

#include "base/record/record_fields.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/db/settings_rules.hpp"

namespace pellakin::db {
namespace {

using Stored = std::optional<std::string>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and decimal digits, nothing else; overflow fails.
std::optional<int64_t> parse_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

// Sign, digits with an optional fraction and exponent, or the words for infinity and
// not-a-number; no white space.
std::optional<double> parse_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string word = text::ascii_lower(s);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Out of range reads as infinite, which the value rules then refuse.
  if (ec == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
  else if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

bool read_flag(const Stored& v, bool fallback) { return v ? *v == "true" : fallback; }

Stored read_opt(const Stored& v) { return v && !v->empty() ? v : Stored(); }

Stored read_blank(const Stored& v) { return v && !text::trim(*v).empty() ? v : Stored(); }

std::string read_choice(const Stored& v, std::initializer_list<std::string_view> choices, std::string fallback) {
  if (v) {
    for (std::string_view c : choices)
      if (*v == c) return *v;
  }
  return fallback;
}

int64_t read_int(const Stored& v, int64_t fallback) {
  if (!v) return fallback;
  return parse_int(*v).value_or(fallback);
}

template <class Rule>
int64_t read_int_rule(const Stored& v, int64_t fallback, Rule rule) {
  if (!v) return fallback;
  auto n = parse_int(*v);
  if (!n) return fallback;
  return rule(*n).value_or(fallback);
}

template <class Rule>
std::string read_norm(const Stored& v, std::string fallback, Rule rule) {
  if (!v) return fallback;
  auto r = rule(*v);
  return r ? std::move(*r) : fallback;
}

std::vector<std::string> read_wake(const Stored& v, std::vector<std::string> fallback) {
  if (!v) return fallback;
  auto parsed = json::parse(*v);
  if (!parsed || !parsed->is_array()) return fallback;
  std::vector<std::string> names;
  for (const Json& e : *parsed) {
    if (!e.is_string()) return fallback;
    names.push_back(e.get<std::string>());
  }
  auto normalized = normalize_wake_names(names);
  return normalized ? std::move(*normalized) : fallback;
}

std::string cost_text(double value) {
  // Whole numbers carry no fraction part ("5"); everything reads back to the same number.
  std::string s = json::format_double(value);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

// Each setting's stored key beside its field of the JSON form, in reading and writing order.
struct SettingField {
  std::string_view stored_key;
  record::Field<Settings> field;
};
constexpr SettingField setting_fields[] = {
    {"browser", {"browser", &Settings::browser}},
    {"browserPath", {"browserPath", &Settings::browser_path}},
    {"telemetryOff", {"telemetryOff", &Settings::telemetry_off}},
    {"notifications", {"notifications", &Settings::notifications}},
    {"notifyPreview", {"notifyPreview", &Settings::notify_preview}},
    {"memoryLimit", {"memoryLimit", &Settings::memory_limit}},
    {"keepAwake", {"keepAwake", &Settings::keep_awake}},
    {"memory_review", {"memoryReview", &Settings::memory_review}},
    {"trace", {"trace", &Settings::trace}},
    {"cacheTtl", {"cacheTtl", &Settings::cache_ttl}},
    {"defaultProvider", {"defaultProvider", &Settings::default_provider}},
    {"defaultModel", {"defaultModel", &Settings::default_model}},
    {"defaultEffort", {"defaultEffort", &Settings::default_effort}},
    {"timezone", {"timezone", &Settings::timezone}},
    {"muteUntil", {"muteUntil", &Settings::mute_until}},
    {"coding.worktreesDir", {"codingWorktreesDir", &Settings::coding_worktrees_dir}},
    {"coding.editor", {"codingEditor", &Settings::coding_editor}},
    {"coding.keepWhen", {"codingKeepWhen", &Settings::coding_keep_when}},
    {"coding.cleanupAfterDays", {"codingCleanupAfterDays", &Settings::coding_cleanup_after_days}},
    {"voice.engine", {"voiceEngine", &Settings::voice_engine}},
    {"voice.model", {"voiceModel", &Settings::voice_model}},
    {"voice.language", {"voiceLanguage", &Settings::voice_language}},
    {"voice.endpointUrl", {"voiceEndpointUrl", &Settings::voice_endpoint_url}},
    {"voice.endpointModel", {"voiceEndpointModel", &Settings::voice_endpoint_model}},
    {"assistant.agentId", {"assistantAgentId", &Settings::assistant_agent_id}},
    {"assistant.enabled", {"assistantEnabled", &Settings::assistant_enabled}},
    {"assistant.wake", {"assistantWake", &Settings::assistant_wake}},
    {"assistant.hotkey", {"assistantHotkey", &Settings::assistant_hotkey}},
    {"assistant.stopHotkey", {"assistantStopHotkey", &Settings::assistant_stop_hotkey}},
    {"assistant.speak", {"assistantSpeak", &Settings::assistant_speak}},
    {"assistant.speakTyped", {"assistantSpeakTyped", &Settings::assistant_speak_typed}},
    {"assistant.notch", {"assistantNotch", &Settings::assistant_notch}},
    {"assistant.voice", {"assistantVoice", &Settings::assistant_voice}},
    {"assistant.speakRate", {"assistantSpeakRate", &Settings::assistant_speak_rate}},
    {"assistant.listenMode", {"assistantListenMode", &Settings::assistant_listen_mode}},
    {"assistant.idleUnloadS", {"assistantIdleUnloadS", &Settings::assistant_idle_unload_s}},
    {"assistant.lean", {"assistantLean", &Settings::assistant_lean}},
    {"assistant.speak_progress", {"assistantSpeakProgress", &Settings::assistant_speak_progress}},
    {"autoNewChat", {"autoNewChat", &Settings::auto_new_chat}},
    {"assistant.effort", {"assistantEffort", &Settings::assistant_effort}},
    {"assistant.ack", {"assistantAck", &Settings::assistant_ack}},
    {"assistant.followS", {"assistantFollowS", &Settings::assistant_follow_s}},
    {"goalVerifierModel", {"goalVerifierModel", &Settings::goal_verifier_model}},
    {"goalDefaultCostUsd", {"goalDefaultCostUsd", &Settings::goal_default_cost_usd}},
    {"goalDefaultMaxTurns", {"goalDefaultMaxTurns", &Settings::goal_default_max_turns}},
    {"goalDefaultWallMinutes", {"goalDefaultWallMinutes", &Settings::goal_default_wall_minutes}},
    {"goalOnMessage", {"goalOnMessage", &Settings::goal_on_message}},
    {"autoContinue", {"autoContinue", &Settings::auto_continue}},
    {"autoContinueMax", {"autoContinueMax", &Settings::auto_continue_max}},
};
constexpr std::size_t setting_count = std::size(setting_fields);

constexpr std::array<std::string_view, setting_count> stored_keys() {
  std::array<std::string_view, setting_count> keys{};
  for (std::size_t i = 0; i < setting_count; ++i) keys[i] = setting_fields[i].stored_key;
  return keys;
}
constexpr auto record_keys = stored_keys();

template <std::size_t... I>
constexpr std::array<record::Field<Settings>, sizeof...(I)> json_fields(std::index_sequence<I...>) {
  return {setting_fields[I].field...};
}
constexpr auto settings_json_fields = json_fields(std::make_index_sequence<setting_count>());


}  // namespace

sqlite::Result<std::optional<std::string>> read_setting(sqlite::Database& db, std::string_view key) {
  auto st = db.cached("SELECT value FROM settings WHERE key = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind(1, key); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*st)->text(0));
}

sqlite::Result<void> put_setting(sqlite::Database& db, std::string_view key, std::string_view value) {
  auto st = db.cached(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(key, value); !b) return b;
  if (auto r = (*st)->run(); !r) return std::unexpected(r.error());
  return {};
}

Status write_setting(sqlite::Database& db, std::string_view key, std::string_view value) {
  if (auto r = put_setting(db, key, value); !r) return fail(sql_error_text(r.error()));
  return {};
}

sqlite::Result<void> delete_setting(sqlite::Database& db, std::string_view key) {
  auto st = db.cached("DELETE FROM settings WHERE key = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind(1, key); !b) return b;
  if (auto r = (*st)->run(); !r) return std::unexpected(r.error());
  return {};
}

sqlite::Result<Settings> read_settings(sqlite::Database& db) {
  const Settings d;
  Settings s;
  // The record in one statement, so it is one read of the table and one read transaction: the
  // whole small table, its record keys picked here (a list of 49 keys in the statement would build
  // a temporary index at every read). The third column says whether the assistant's agent exists.
  static const std::string sql =
      "SELECT key, value, key = 'assistant.agentId' AND EXISTS(SELECT 1 FROM agents WHERE id = value) FROM settings";
  std::array<Stored, record_keys.size()> stored;
  bool assistant_agent_exists = false;
  {
    auto st = db.cached(sql);
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::string key = (*st)->text(0);
      auto at = std::find(record_keys.begin(), record_keys.end(), key);
      if (at == record_keys.end()) continue;
      stored[static_cast<std::size_t>(at - record_keys.begin())] = (*st)->text(1);
      if ((*st)->int64(2) != 0) assistant_agent_exists = true;
    }
  }
  auto get = [&](std::string_view key) -> Stored {
    auto at = std::find(record_keys.begin(), record_keys.end(), key);
    return at == record_keys.end() ? Stored() : std::move(stored[static_cast<std::size_t>(at - record_keys.begin())]);
  };

  if (auto v = get("browser")) {
    // Retired page-reader back ends.
    s.browser = (*v == "tavmora" || *v == "viravez") ? "none" : *v;
  }
  s.browser_path = read_opt(get("browserPath"));
  s.telemetry_off = read_flag(get("telemetryOff"), d.telemetry_off);
  if (auto v = get("notifications")) s.notifications = *v;
  if (auto v = get("notifyPreview")) s.notify_preview = *v != "false";
  s.memory_limit = read_int(get("memoryLimit"), d.memory_limit);
  s.keep_awake = read_flag(get("keepAwake"), d.keep_awake);
  s.memory_review = read_int(get("memory_review"), d.memory_review);
  s.trace = read_flag(get("trace"), d.trace);
  s.cache_ttl = read_choice(get("cacheTtl"), {"auto", "1h", "5m", "inherit"}, d.cache_ttl);
  s.default_provider = read_opt(get("defaultProvider"));
  s.default_model = read_opt(get("defaultModel"));
  s.default_effort = read_opt(get("defaultEffort"));
  s.timezone = read_opt(get("timezone"));
  if (auto v = get("muteUntil")) {
    if (auto n = parse_int(*v); n && *n > 0) s.mute_until = *n;
  }
  s.coding_worktrees_dir = read_blank(get("coding.worktreesDir"));
  s.coding_editor = read_blank(get("coding.editor"));
  s.coding_keep_when = read_blank(get("coding.keepWhen"));
  if (auto v = get("coding.cleanupAfterDays")) {
    if (auto n = parse_int(text::trim(*v)); n && *n >= 1 && *n <= 3650) s.coding_cleanup_after_days = *n;
  }
  s.voice_engine = read_choice(get("voice.engine"), {"off", "whisper-cli", "parakeet", "endpoint"}, d.voice_engine);
  if (auto v = get("voice.model"); v && is_voice_model(*v)) s.voice_model = *v;
  if (auto v = get("voice.language"); v && is_voice_language(*v)) s.voice_language = *v;
  if (auto v = get("voice.endpointUrl")) {
    if (auto url = check_voice_endpoint(*v)) s.voice_endpoint_url = std::move(*url);
  }
  s.voice_endpoint_model = read_norm(get("voice.endpointModel"), d.voice_endpoint_model, normalize_endpoint_model);
  if (auto v = get("assistant.agentId"); v && assistant_agent_exists) s.assistant_agent_id = *v;
  s.assistant_enabled = read_flag(get("assistant.enabled"), d.assistant_enabled);
  s.assistant_wake = read_wake(get("assistant.wake"), d.assistant_wake);
  s.assistant_hotkey = read_norm(get("assistant.hotkey"), d.assistant_hotkey, normalize_hotkey);
  s.assistant_stop_hotkey = read_norm(get("assistant.stopHotkey"), d.assistant_stop_hotkey, normalize_hotkey);
  s.assistant_speak = read_flag(get("assistant.speak"), d.assistant_speak);
  s.assistant_speak_typed = read_flag(get("assistant.speakTyped"), d.assistant_speak_typed);
  s.assistant_notch = read_flag(get("assistant.notch"), d.assistant_notch);
  s.assistant_voice = read_opt(get("assistant.voice"));
  s.assistant_speak_rate = read_int_rule(get("assistant.speakRate"), d.assistant_speak_rate, check_speech_rate);
  if (auto v = get("assistant.listenMode"); v && parse_listen_mode(*v)) s.assistant_listen_mode = *v;
  s.assistant_idle_unload_s = read_int_rule(get("assistant.idleUnloadS"), d.assistant_idle_unload_s, check_idle_unload);
  s.assistant_lean = read_flag(get("assistant.lean"), d.assistant_lean);
  s.assistant_speak_progress = read_flag(get("assistant.speak_progress"), d.assistant_speak_progress);
  s.auto_new_chat = read_flag(get("autoNewChat"), d.auto_new_chat);
  s.assistant_effort = read_norm(get("assistant.effort"), d.assistant_effort, normalize_voice_effort);
  s.assistant_ack = read_norm(get("assistant.ack"), d.assistant_ack, normalize_ack_mode);
  s.assistant_follow_s = read_int_rule(get("assistant.followS"), d.assistant_follow_s, check_follow_window);
  if (auto v = read_blank(get("goalVerifierModel"))) s.goal_verifier_model = *v;
  if (auto v = get("goalDefaultCostUsd")) {
    if (auto n = parse_number(*v)) s.goal_default_cost_usd = check_goal_spend_limit(*n).value_or(d.goal_default_cost_usd);
  }
  s.goal_default_max_turns = read_int_rule(get("goalDefaultMaxTurns"), d.goal_default_max_turns, check_goal_max_turns);
  s.goal_default_wall_minutes =
      read_int_rule(get("goalDefaultWallMinutes"), d.goal_default_wall_minutes, check_goal_wall_minutes);
  s.goal_on_message = read_choice(get("goalOnMessage"), {"pause", "yield"}, d.goal_on_message);
  s.auto_continue = read_flag(get("autoContinue"), d.auto_continue);
  s.auto_continue_max = read_int_rule(get("autoContinueMax"), d.auto_continue_max, check_auto_continue_max);
  return s;
}

sqlite::Result<void> save_settings(sqlite::Database& db, const Settings& s) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return std::unexpected(tx.error());
  sqlite::Result<void> status;
  auto put = [&](std::string_view key, std::string_view value) {
    if (status) status = put_setting(db, key, value);
  };
  auto put_flag = [&](std::string_view key, bool v) { put(key, v ? "true" : "false"); };
  auto put_int = [&](std::string_view key, int64_t v) { put(key, std::to_string(v)); };
  // Absent values of these keys are kept as an empty text ...
  auto put_or_empty = [&](std::string_view key, const std::optional<std::string>& v) { put(key, v ? *v : ""); };
  // ... and of these as no row.
  auto put_or_delete = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!status) return;
    status = v ? put_setting(db, key, *v) : delete_setting(db, key);
  };

  put("browser", s.browser);
  put_or_empty("browserPath", s.browser_path);
  put_flag("telemetryOff", s.telemetry_off);
  put("notifications", s.notifications);
  put_flag("notifyPreview", s.notify_preview);
  put_int("memoryLimit", s.memory_limit);
  put_flag("keepAwake", s.keep_awake);
  put_int("memory_review", s.memory_review);
  put_flag("trace", s.trace);
  put("cacheTtl", s.cache_ttl);
  put_or_empty("defaultProvider", s.default_provider);
  put_or_empty("defaultModel", s.default_model);
  put_or_empty("defaultEffort", s.default_effort);
  put_or_empty("timezone", s.timezone);
  put("muteUntil", s.mute_until ? std::to_string(*s.mute_until) : "");
  put_or_delete("coding.worktreesDir", s.coding_worktrees_dir);
  put_or_delete("coding.editor", s.coding_editor);
  put_or_delete("coding.keepWhen", s.coding_keep_when);
  put_or_delete("coding.cleanupAfterDays",
                s.coding_cleanup_after_days ? std::optional(std::to_string(*s.coding_cleanup_after_days))
                                            : std::nullopt);
  put("voice.engine", s.voice_engine);
  put("voice.model", s.voice_model);
  put("voice.language", s.voice_language);
  put_or_delete("voice.endpointUrl", s.voice_endpoint_url);
  put("voice.endpointModel", s.voice_endpoint_model);
  put("assistant.hotkey", s.assistant_hotkey);
  put("assistant.stopHotkey", s.assistant_stop_hotkey);
  put_flag("assistant.speak", s.assistant_speak);
  put_flag("assistant.speakTyped", s.assistant_speak_typed);
  put_flag("assistant.notch", s.assistant_notch);
  put_int("assistant.speakRate", s.assistant_speak_rate);
  put("assistant.listenMode", s.assistant_listen_mode);
  put_int("assistant.idleUnloadS", s.assistant_idle_unload_s);
  put_flag("assistant.lean", s.assistant_lean);
  put_flag("assistant.speak_progress", s.assistant_speak_progress);
  put_flag("autoNewChat", s.auto_new_chat);
  put("assistant.effort", s.assistant_effort);
  put("assistant.ack", s.assistant_ack);
  put_int("assistant.followS", s.assistant_follow_s);
  put("goalVerifierModel", s.goal_verifier_model);
  put("goalDefaultCostUsd", cost_text(s.goal_default_cost_usd));
  put_int("goalDefaultMaxTurns", s.goal_default_max_turns);
  put_int("goalDefaultWallMinutes", s.goal_default_wall_minutes);
  put("goalOnMessage", s.goal_on_message);
  put_flag("autoContinue", s.auto_continue);
  put_int("autoContinueMax", s.auto_continue_max);
  put("assistant.wake", json::write(Json(s.assistant_wake)));
  put_or_delete("assistant.agentId", s.assistant_agent_id);
  put_or_delete("assistant.voice", s.assistant_voice);
  // assistant.enabled belongs to the assistant's own switch.

  if (!status) return status;
  return tx->commit();
}

Json settings_json(const Settings& s) { return record::to_json<Settings>(s, settings_json_fields); }

// Written straight into the reply: every get_settings call writes it.
std::string settings_reply_json(const Settings& s) {
  std::string out;
  out.reserve(1536);
  record::write_object<Settings>(out, s, settings_json_fields);
  return out;
}

Result<std::string> settings_reply_json(const Result<Settings>& outcome) {
  if (!outcome) return fail(outcome.error());
  return settings_reply_json(*outcome);
}

std::string sql_error_text(const sqlite::Error& error) { return error.message; }

Settings::Settings() = default;
Settings::Settings(const Settings&) = default;
Settings::Settings(Settings&&) noexcept = default;
Settings& Settings::operator=(const Settings&) = default;
Settings& Settings::operator=(Settings&&) noexcept = default;
Settings::~Settings() = default;

}  // namespace pellakin::db
