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
using F = SettingField;
using enum AbsentSetting;

constexpr SettingField setting_table[] = {
    {key<"browser">, &S::browser,
     // Retired page-reader back ends.
     [](S& s, const Stored& v, const SettingReading&) {
       if (v) s.browser = (*v == "tavmora" || *v == "viravez") ? "none" : *v;
     }},
    {key<"browserPath">, &S::browser_path},
    {key<"telemetryOff">, &S::telemetry_off},
    {key<"notifications">, &S::notifications},
    {key<"notifyPreview">, &S::notify_preview,
     [](S& s, const Stored& v, const SettingReading&) {
       if (v) s.notify_preview = *v != "false";
     }},
    {key<"memoryLimit">, &S::memory_limit},
    {key<"keepAwake">, &S::keep_awake},
    {key<"memory_review">, &S::memory_review},
    {key<"trace">, &S::trace},
    {key<"cacheTtl">, &S::cache_ttl,
     [](S& s, const Stored& v, const SettingReading& r) {
       s.cache_ttl = read_choice(v, {"auto", "1h", "5m", "inherit"}, r.defaults.cache_ttl);
     }},
    {key<"defaultProvider">, &S::default_provider},
    {key<"defaultModel">, &S::default_model},
    {key<"defaultEffort">, &S::default_effort},
    {key<"timezone">, &S::timezone},
    {key<"muteUntil">, &S::mute_until,
     [](S& s, const Stored& v, const SettingReading&) {
       if (!v) return;
       if (auto n = parse_int(*v); n && *n > 0) s.mute_until = *n;
     }},
    {key<"coding.worktreesDir">, &S::coding_worktrees_dir,
     blank_rule<&S::coding_worktrees_dir>, no_row},
    {key<"coding.editor">, &S::coding_editor, blank_rule<&S::coding_editor>, no_row},
    {key<"coding.keepWhen">, &S::coding_keep_when,
     blank_rule<&S::coding_keep_when>, no_row},
    {key<"coding.cleanupAfterDays">, &S::coding_cleanup_after_days,
     [](S& s, const Stored& v, const SettingReading&) {
       if (!v) return;
       if (auto n = parse_int(text::trim(*v)); n && *n >= 1 && *n <= 3650) s.coding_cleanup_after_days = *n;
     },
     no_row},
    {key<"voice.engine">, &S::voice_engine,
     [](S& s, const Stored& v, const SettingReading& r) {
       s.voice_engine = read_choice(v, {"off", "whisper-cli", "parakeet", "endpoint"}, r.defaults.voice_engine);
     }},
    {key<"voice.model">, &S::voice_model,
     [](S& s, const Stored& v, const SettingReading&) {
       if (v && is_voice_model(*v)) s.voice_model = *v;
     }},
    {key<"voice.language">, &S::voice_language,
     [](S& s, const Stored& v, const SettingReading&) {
       if (v && is_voice_language(*v)) s.voice_language = *v;
     }},
    {key<"voice.endpointUrl">, &S::voice_endpoint_url,
     [](S& s, const Stored& v, const SettingReading&) {
       if (!v) return;
       if (auto url = check_voice_endpoint(*v)) s.voice_endpoint_url = std::move(*url);
     },
     no_row},
    {key<"voice.endpointModel">, &S::voice_endpoint_model,
     text_rule<&S::voice_endpoint_model, normalize_endpoint_model>},
    F{key<"assistant.agentId">, &S::assistant_agent_id,
     // Only an agent that still exists.
     [](S& s, const Stored& v, const SettingReading& r) {
       if (v && r.assistant_agent_exists) s.assistant_agent_id = *v;
     },
     no_row}
        .saved_in_round(2),
    // The assistant's own switch writes it.
    F{key<"assistant.enabled">, &S::assistant_enabled}.written_elsewhere(),
    F{key<"assistant.wake">, &S::assistant_wake,
      [](S& s, const Stored& v, const SettingReading& r) {
        s.assistant_wake = read_wake(v, r.defaults.assistant_wake);
      }}
        .saved_in_round(1),
    {key<"assistant.hotkey">, &S::assistant_hotkey,
     text_rule<&S::assistant_hotkey, normalize_hotkey>},
    {key<"assistant.stopHotkey">, &S::assistant_stop_hotkey,
     text_rule<&S::assistant_stop_hotkey, normalize_hotkey>},
    {key<"assistant.speak">, &S::assistant_speak},
    {key<"assistant.speakTyped">, &S::assistant_speak_typed},
    {key<"assistant.notch">, &S::assistant_notch},
    F{key<"assistant.voice">, &S::assistant_voice, nullptr, no_row}.saved_in_round(3),
    {key<"assistant.speakRate">, &S::assistant_speak_rate,
     int_rule<&S::assistant_speak_rate, check_speech_rate>},
    {key<"assistant.listenMode">, &S::assistant_listen_mode,
     [](S& s, const Stored& v, const SettingReading&) {
       if (v && parse_listen_mode(*v)) s.assistant_listen_mode = *v;
     }},
    {key<"assistant.idleUnloadS">, &S::assistant_idle_unload_s,
     int_rule<&S::assistant_idle_unload_s, check_idle_unload>},
    {key<"assistant.lean">, &S::assistant_lean},
    F{key<"assistant.speak_progress">, &S::assistant_speak_progress}.patched_after("assistant.followS"),
    F{key<"autoNewChat">, &S::auto_new_chat}.patched_after("assistant.followS"),
    {key<"assistant.effort">, &S::assistant_effort,
     text_rule<&S::assistant_effort, normalize_voice_effort>},
    {key<"assistant.ack">, &S::assistant_ack,
     text_rule<&S::assistant_ack, normalize_ack_mode>},
    {key<"assistant.followS">, &S::assistant_follow_s,
     int_rule<&S::assistant_follow_s, check_follow_window>},
    {key<"goalVerifierModel">, &S::goal_verifier_model,
     [](S& s, const Stored& v, const SettingReading&) {
       if (auto t = read_blank(v)) s.goal_verifier_model = *t;
     }},
    {key<"goalDefaultCostUsd">, &S::goal_default_cost_usd,
     [](S& s, const Stored& v, const SettingReading& r) {
       if (!v) return;
       if (auto n = parse_number(*v))
         s.goal_default_cost_usd = check_goal_spend_limit(*n).value_or(r.defaults.goal_default_cost_usd);
     }},
    {key<"goalDefaultMaxTurns">, &S::goal_default_max_turns,
     int_rule<&S::goal_default_max_turns, check_goal_max_turns>},
    {key<"goalDefaultWallMinutes">, &S::goal_default_wall_minutes,
     int_rule<&S::goal_default_wall_minutes, check_goal_wall_minutes>},
    {key<"goalOnMessage">, &S::goal_on_message,
     [](S& s, const Stored& v, const SettingReading& r) {
       s.goal_on_message = read_choice(v, {"pause", "yield"}, r.defaults.goal_on_message);
     }},
    {key<"autoContinue">, &S::auto_continue},
    {key<"autoContinueMax">, &S::auto_continue_max,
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
  for (uint8_t round = 0; n < setting_count; ++round)
    for (const auto& f : setting_table)
      if (f.save_round == round) out[n++] = &f;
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
