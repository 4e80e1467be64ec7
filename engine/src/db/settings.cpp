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

// The rules the settings share: a whole number its rule accepts, a text its rule normalizes, a
// text that is not blank.
template <auto Member, auto Rule>
void int_rule(Settings& s, const Stored& v, const SettingReading& r) {
  if (!v) return;
  auto n = parse_int(*v);
  s.*Member = n ? Rule(*n).value_or(r.defaults.*Member) : r.defaults.*Member;
}

template <auto Member, auto Rule>
void text_rule(Settings& s, const Stored& v, const SettingReading&) {
  if (!v) return;
  if (auto t = Rule(*v)) s.*Member = std::move(*t);
}

template <auto Member>
void blank_rule(Settings& s, const Stored& v, const SettingReading&) {
  s.*Member = read_blank(v);
}

using S = Settings;
using enum AbsentSetting;

constexpr SettingField setting_table[] = {
    {"browser", {"browser", &S::browser}, "browser", 0,
     // Retired page-reader back ends.
     [](S& s, const Stored& v, const SettingReading&) {
       if (v) s.browser = (*v == "tavmora" || *v == "viravez") ? "none" : *v;
     }},
    {"browserPath", {"browserPath", &S::browser_path}, "browser_path", 1},
    {"telemetryOff", {"telemetryOff", &S::telemetry_off}, "telemetry_off", 2},
    {"notifications", {"notifications", &S::notifications}, "notifications", 3},
    {"notifyPreview", {"notifyPreview", &S::notify_preview}, "notify_preview", 4,
     [](S& s, const Stored& v, const SettingReading&) {
       if (v) s.notify_preview = *v != "false";
     }},
    {"memoryLimit", {"memoryLimit", &S::memory_limit}, "memory_limit", 5},
    {"keepAwake", {"keepAwake", &S::keep_awake}, "keep_awake", 6},
    {"memory_review", {"memoryReview", &S::memory_review}, "memory_review", 7},
    {"trace", {"trace", &S::trace}, "trace", 8},
    {"cacheTtl", {"cacheTtl", &S::cache_ttl}, "cache_ttl", 9,
     [](S& s, const Stored& v, const SettingReading& r) {
       s.cache_ttl = read_choice(v, {"auto", "1h", "5m", "inherit"}, r.defaults.cache_ttl);
     }},
    {"defaultProvider", {"defaultProvider", &S::default_provider}, "default_provider", 10},
    {"defaultModel", {"defaultModel", &S::default_model}, "default_model", 11},
    {"defaultEffort", {"defaultEffort", &S::default_effort}, "default_effort", 12},
    {"timezone", {"timezone", &S::timezone}, "timezone", 13},
    {"muteUntil", {"muteUntil", &S::mute_until}, "mute_until", 14,
     [](S& s, const Stored& v, const SettingReading&) {
       if (!v) return;
       if (auto n = parse_int(*v); n && *n > 0) s.mute_until = *n;
     }},
    {"coding.worktreesDir", {"codingWorktreesDir", &S::coding_worktrees_dir}, "coding_worktrees_dir", 15,
     blank_rule<&S::coding_worktrees_dir>, no_row},
    {"coding.editor", {"codingEditor", &S::coding_editor}, "coding_editor", 16, blank_rule<&S::coding_editor>, no_row},
    {"coding.keepWhen", {"codingKeepWhen", &S::coding_keep_when}, "coding_keep_when", 17,
     blank_rule<&S::coding_keep_when>, no_row},
    {"coding.cleanupAfterDays", {"codingCleanupAfterDays", &S::coding_cleanup_after_days}, "coding_cleanup_after_days",
     18,
     [](S& s, const Stored& v, const SettingReading&) {
       if (!v) return;
       if (auto n = parse_int(text::trim(*v)); n && *n >= 1 && *n <= 3650) s.coding_cleanup_after_days = *n;
     },
     no_row},
    {"voice.engine", {"voiceEngine", &S::voice_engine}, "voice_engine", 19,
     [](S& s, const Stored& v, const SettingReading& r) {
       s.voice_engine = read_choice(v, {"off", "whisper-cli", "parakeet", "endpoint"}, r.defaults.voice_engine);
     }},
    {"voice.model", {"voiceModel", &S::voice_model}, "voice_model", 20,
     [](S& s, const Stored& v, const SettingReading&) {
       if (v && is_voice_model(*v)) s.voice_model = *v;
     }},
    {"voice.language", {"voiceLanguage", &S::voice_language}, "voice_language", 21,
     [](S& s, const Stored& v, const SettingReading&) {
       if (v && is_voice_language(*v)) s.voice_language = *v;
     }},
    {"voice.endpointUrl", {"voiceEndpointUrl", &S::voice_endpoint_url}, "voice_endpoint_url", 22,
     [](S& s, const Stored& v, const SettingReading&) {
       if (!v) return;
       if (auto url = check_voice_endpoint(*v)) s.voice_endpoint_url = std::move(*url);
     },
     no_row},
    {"voice.endpointModel", {"voiceEndpointModel", &S::voice_endpoint_model}, "voice_endpoint_model", 23,
     text_rule<&S::voice_endpoint_model, normalize_endpoint_model>},
    {"assistant.agentId", {"assistantAgentId", &S::assistant_agent_id}, "assistant_agent_id", 24,
     // Only an agent that still exists.
     [](S& s, const Stored& v, const SettingReading& r) {
       if (v && r.assistant_agent_exists) s.assistant_agent_id = *v;
     },
     no_row, 2},
    // The assistant's own switch writes it.
    {"assistant.enabled", {"assistantEnabled", &S::assistant_enabled}, {}, -1, nullptr, empty_text, 0, false},
    {"assistant.wake", {"assistantWake", &S::assistant_wake}, "assistant_wake", 25,
     [](S& s, const Stored& v, const SettingReading& r) { s.assistant_wake = read_wake(v, r.defaults.assistant_wake); },
     empty_text, 1},
    {"assistant.hotkey", {"assistantHotkey", &S::assistant_hotkey}, "assistant_hotkey", 26,
     text_rule<&S::assistant_hotkey, normalize_hotkey>},
    {"assistant.stopHotkey", {"assistantStopHotkey", &S::assistant_stop_hotkey}, "assistant_stop_hotkey", 27,
     text_rule<&S::assistant_stop_hotkey, normalize_hotkey>},
    {"assistant.speak", {"assistantSpeak", &S::assistant_speak}, "assistant_speak", 28},
    {"assistant.speakTyped", {"assistantSpeakTyped", &S::assistant_speak_typed}, "assistant_speak_typed", 29},
    {"assistant.notch", {"assistantNotch", &S::assistant_notch}, "assistant_notch", 30},
    {"assistant.voice", {"assistantVoice", &S::assistant_voice}, "assistant_voice", 31, nullptr, no_row, 3},
    {"assistant.speakRate", {"assistantSpeakRate", &S::assistant_speak_rate}, "assistant_speak_rate", 32,
     int_rule<&S::assistant_speak_rate, check_speech_rate>},
    {"assistant.listenMode", {"assistantListenMode", &S::assistant_listen_mode}, "assistant_listen_mode", 33,
     [](S& s, const Stored& v, const SettingReading&) {
       if (v && parse_listen_mode(*v)) s.assistant_listen_mode = *v;
     }},
    {"assistant.idleUnloadS", {"assistantIdleUnloadS", &S::assistant_idle_unload_s}, "assistant_idle_unload_s", 34,
     int_rule<&S::assistant_idle_unload_s, check_idle_unload>},
    {"assistant.lean", {"assistantLean", &S::assistant_lean}, "assistant_lean", 35},
    {"assistant.speak_progress", {"assistantSpeakProgress", &S::assistant_speak_progress}, "assistant_speak_progress",
     39},
    {"autoNewChat", {"autoNewChat", &S::auto_new_chat}, "auto_new_chat", 40},
    {"assistant.effort", {"assistantEffort", &S::assistant_effort}, "assistant_effort", 36,
     text_rule<&S::assistant_effort, normalize_voice_effort>},
    {"assistant.ack", {"assistantAck", &S::assistant_ack}, "assistant_ack", 37,
     text_rule<&S::assistant_ack, normalize_ack_mode>},
    {"assistant.followS", {"assistantFollowS", &S::assistant_follow_s}, "assistant_follow_s", 38,
     int_rule<&S::assistant_follow_s, check_follow_window>},
    {"goalVerifierModel", {"goalVerifierModel", &S::goal_verifier_model}, "goal_verifier_model", 41,
     [](S& s, const Stored& v, const SettingReading&) {
       if (auto t = read_blank(v)) s.goal_verifier_model = *t;
     }},
    {"goalDefaultCostUsd", {"goalDefaultCostUsd", &S::goal_default_cost_usd}, "goal_default_cost_usd", 42,
     [](S& s, const Stored& v, const SettingReading& r) {
       if (!v) return;
       if (auto n = parse_number(*v))
         s.goal_default_cost_usd = check_goal_spend_limit(*n).value_or(r.defaults.goal_default_cost_usd);
     }},
    {"goalDefaultMaxTurns", {"goalDefaultMaxTurns", &S::goal_default_max_turns}, "goal_default_max_turns", 43,
     int_rule<&S::goal_default_max_turns, check_goal_max_turns>},
    {"goalDefaultWallMinutes", {"goalDefaultWallMinutes", &S::goal_default_wall_minutes}, "goal_default_wall_minutes",
     44, int_rule<&S::goal_default_wall_minutes, check_goal_wall_minutes>},
    {"goalOnMessage", {"goalOnMessage", &S::goal_on_message}, "goal_on_message", 45,
     [](S& s, const Stored& v, const SettingReading& r) {
       s.goal_on_message = read_choice(v, {"pause", "yield"}, r.defaults.goal_on_message);
     }},
    {"autoContinue", {"autoContinue", &S::auto_continue}, "auto_continue", 46},
    {"autoContinueMax", {"autoContinueMax", &S::auto_continue_max}, "auto_continue_max", 47,
     int_rule<&S::auto_continue_max, check_auto_continue_max>},
};
constexpr std::size_t setting_count = std::size(setting_table);

constexpr std::array<std::string_view, setting_count> stored_keys() {
  std::array<std::string_view, setting_count> keys{};
  for (std::size_t i = 0; i < setting_count; ++i) keys[i] = setting_table[i].stored_key;
  return keys;
}
constexpr auto record_keys = stored_keys();

template <std::size_t... I>
constexpr std::array<record::Field<Settings>, sizeof...(I)> json_fields(std::index_sequence<I...>) {
  return {setting_table[I].field...};
}
constexpr auto settings_json_fields = json_fields(std::make_index_sequence<setting_count>());

// The table in the order its rows are saved.
constexpr std::array<const SettingField*, setting_count> save_order() {
  std::array<const SettingField*, setting_count> out{};
  std::size_t n = 0;
  for (uint8_t after = 0; n < setting_count; ++after)
    for (const auto& f : setting_table)
      if (f.saved_after == after) out[n++] = &f;
  return out;
}
constexpr auto saved_in_order = save_order();

// The kind's plain reading: any stored text, a non-empty one for an optional text, "true", digits.
void plain_read(const record::Field<Settings>& f, Settings& s, const Stored& v) {
  switch (f.kind) {
    case record::Kind::text:
      if (v) s.*f.member.text = *v;
      return;
    case record::Kind::opt_text: s.*f.member.opt_text = read_opt(v); return;
    case record::Kind::flag: s.*f.member.flag = read_flag(v, s.*f.member.flag); return;
    case record::Kind::integer: s.*f.member.integer = read_int(v, s.*f.member.integer); return;
    default: return;  // every other kind has its own rule
  }
}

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
  const SettingReading reading{d, assistant_agent_exists};
  for (std::size_t i = 0; i < setting_count; ++i) {
    const SettingField& f = setting_table[i];
    if (f.read) f.read(s, stored[i], reading);
    else plain_read(f.field, s, stored[i]);
  }
  return s;
}

sqlite::Result<void> save_settings(sqlite::Database& db, const Settings& s) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return std::unexpected(tx.error());
  for (const SettingField* f : saved_in_order) {
    if (!f->saved) continue;
    const std::string_view key = f->stored_key;
    std::optional<std::string> text;
    switch (f->field.kind) {
      case record::Kind::text: text = s.*f->field.member.text; break;
      case record::Kind::opt_text: text = s.*f->field.member.opt_text; break;
      case record::Kind::flag: text = s.*f->field.member.flag ? "true" : "false"; break;
      case record::Kind::integer: text = std::to_string(s.*f->field.member.integer); break;
      case record::Kind::opt_integer:
        if (auto v = s.*f->field.member.opt_integer) text = std::to_string(*v);
        break;
      case record::Kind::real: text = cost_text(s.*f->field.member.real); break;
      case record::Kind::text_list: text = json::write(Json(s.*f->field.member.text_list)); break;
      default: break;
    }
    sqlite::Result<void> put;
    if (text) put = put_setting(db, key, *text);
    else if (f->absent == AbsentSetting::empty_text) put = put_setting(db, key, "");
    else put = delete_setting(db, key);
    if (!put) return put;
  }
  return tx->commit();
}

std::span<const SettingField> setting_fields() { return setting_table; }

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
