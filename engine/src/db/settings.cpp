#include "engine/src/db/settings.hpp"

#include "base/record/record_fields.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fmt/core.h>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/process/program_text.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/db/setting_checks.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::db {
namespace {

using Stored = std::optional<std::string>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

std::string read_choice(const Stored& v, std::span<const std::string_view> choices, std::string fallback) {
  if (v) {
    for (std::string_view c : choices)
      if (*v == c) return *v;
  }
  return fallback;
}

int64_t read_int(const Stored& v, int64_t fallback) {
  if (!v) return fallback;
  return text::parse_integer<int64_t>(*v).value_or(fallback);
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
  auto n = text::parse_integer<int64_t>(*v);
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

// The write checks the settings share. Each reads the given value of its kind, or nothing.
template <class V>
const V* given_as(const SettingWrite& w) {
  return w.given ? std::get_if<V>(&*w.given) : nullptr;
}

std::optional<std::string> trimmed_or_none(std::string_view s) {
  std::string_view t = text::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool one_of(std::string_view value, std::span<const std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// A given value that `Rule` accepts, in the form it gives back.
template <auto Member, class V, auto Rule>
Status ruled(const SettingField&, SettingWrite& w) {
  const V* given = given_as<V>(w);
  if (!given) return {};
  auto v = Rule(*given);
  if (!v) return std::unexpected(v.error());
  w.stage<Member>(std::move(*v));
  return {};
}
template <auto Member, auto Rule>
constexpr SettingCheck text_ruled = ruled<Member, std::string, Rule>;
template <auto Member, auto Rule>
constexpr SettingCheck number_ruled = ruled<Member, int64_t, Rule>;

// A given text that is one of the row's values; else the row's refusal, where a "{}" stands for it.
Status chosen(const SettingField& f, SettingWrite& w) {
  const std::string* v = given_as<std::string>(w);
  if (!v) return {};
  if (!one_of(*v, f.choices)) return fail(fmt::format(fmt::runtime(f.refusal), text::quoted_value(*v)));
  w.stage_text(f.field, *v);
  return {};
}

// A given whole number that is one of `Choices`; else `refusal`, where a "{}" stands for it.
template <auto Member, const auto& Choices, const auto& Refusal>
Status chosen_number(const SettingField&, SettingWrite& w) {
  const int64_t* v = given_as<int64_t>(w);
  if (!v) return {};
  if (std::find(std::begin(Choices), std::end(Choices), *v) == std::end(Choices))
    return fail(fmt::format(fmt::runtime(std::string_view(Refusal)), *v));
  w.stage<Member>(*v);
  return {};
}

// A given text that `Known` accepts as it stands; else `refusal`.
template <auto Member, auto Known, const auto& Refusal>
Status known_text(const SettingField&, SettingWrite& w) {
  const std::string* v = given_as<std::string>(w);
  if (!v) return {};
  if (!Known(*v)) return fail(std::string(Refusal));
  w.stage<Member>(*v);
  return {};
}

// A given text trimmed, blank for none; a text that is not blank must be `Known`, else `refusal`.
template <auto Member, auto Known, const auto& Refusal>
Status trimmed(const SettingField&, SettingWrite& w) {
  const std::string* given = given_as<std::string>(w);
  if (!given) return {};
  auto v = trimmed_or_none(*given);
  if (v && !Known(w, *v)) return fail(std::string(Refusal));
  w.stage<Member>(std::move(v));
  return {};
}

constexpr std::string_view browsers[] = {"none", "vorn"};
constexpr std::string_view notification_levels[] = {"all", "errors", "off"};
constexpr std::string_view cache_ttls[] = {"auto", "1h", "5m", "inherit"};
constexpr std::string_view keep_whens[] = {"uncommitted", "any", "tracked"};
constexpr std::string_view voice_engines[] = {"off", "whisper-cli", "parakeet", "endpoint"};
constexpr std::string_view goal_message_modes[] = {"pause", "yield"};
constexpr std::string_view editors[] = {"code", "cursor", "windsurf", "zed", "subl", "idea", "webstorm", "pycharm",
                                        "fleet", "finder"};
constexpr int64_t memory_limits[] = {64, 128, 256, 512};
constexpr int64_t memory_reviews[] = {0, 10, 20, 40};
constexpr char memory_limit_refusal[] = "Invalid memory limit: {}";
constexpr char memory_review_refusal[] = "Invalid memory review: {}";
constexpr char unknown_provider[] = "Unknown provider";
constexpr char invalid_time_zone[] = "Invalid time zone";
constexpr char unknown_editor[] = "Unknown editor";
constexpr char unknown_voice_model[] = "Unknown voice model";
constexpr char invalid_voice_language[] = "Invalid voice language";
constexpr char agent_not_found[] = "agent not found";


bool known_provider(SettingWrite& w, const std::string& v) {
  return w.lookups.provider_known && w.lookups.provider_known(v);
}
bool known_agent(SettingWrite& w, const std::string& v) { return w.lookups.agent_exists && w.lookups.agent_exists(v); }
bool known_time_zone(SettingWrite&, const std::string& v) { return is_time_zone_name(v); }
bool known_editor(SettingWrite&, const std::string& v) { return one_of(v, editors); }

constexpr SettingField setting_table[] = {
    F{key<"browser">, &S::browser,
      // Retired page-reader back ends.
      [](S& s, const Stored& v, const SettingReading&) {
        if (v) s.browser = (*v == "tavmora" || *v == "viravez") ? "none" : *v;
      }}
        .written_one_of(browsers, "unknown browser backend")
        .required_arg()
        .not_from_a_device(),
    // Left out, the browser path is cleared.
    F{key<"browserPath">, &S::browser_path}
        .checked([](const SettingField&, SettingWrite& w) -> Status {
          const std::string* given = given_as<std::string>(w);
          std::optional<std::string> v = given ? trimmed_or_none(*given) : std::nullopt;
          if (v)
            if (auto ok = check_browser_path(*v); !ok) return ok;
          w.stage<&S::browser_path>(std::move(v));
          return {};
        })
        .names_a_system_thing()
        .not_from_a_device(),
    {key<"telemetryOff">, &S::telemetry_off},
    F{key<"notifications">, &S::notifications}.written_one_of(notification_levels, "Unknown notification level: {}"),
    {key<"notifyPreview">, &S::notify_preview,
     [](S& s, const Stored& v, const SettingReading&) {
       if (v) s.notify_preview = *v != "false";
     }},
    F{key<"memoryLimit">, &S::memory_limit}.checked(
        chosen_number<&S::memory_limit, memory_limits, memory_limit_refusal>),
    {key<"keepAwake">, &S::keep_awake},
    F{key<"memory_review">, &S::memory_review}.checked(
        chosen_number<&S::memory_review, memory_reviews, memory_review_refusal>),
    {key<"trace">, &S::trace},
    F{key<"cacheTtl">, &S::cache_ttl}.one_of(cache_ttls, "Unknown cache TTL: {}"),
    F{key<"defaultProvider">, &S::default_provider}.checked(
        trimmed<&S::default_provider, known_provider, unknown_provider>),
    F{key<"defaultModel">, &S::default_model}.checked([](const SettingField&, SettingWrite& w) -> Status {
      const std::string* given = given_as<std::string>(w);
      if (!given) return {};
      std::optional<std::string> v;
      if (!text::trim(*given).empty()) {
        if (auto ok = check_model_name(*given); !ok) return ok;
        if (auto ok = process::check_argument_text("defaultModel", *given); !ok) return ok;
        v = rt::redact_secrets(*given);
      }
      w.stage<&S::default_model>(std::move(v));
      return {};
    }),
    F{key<"defaultEffort">, &S::default_effort}.checked(text_ruled<&S::default_effort, check_effort>),
    F{key<"timezone">, &S::timezone}.checked(trimmed<&S::timezone, known_time_zone, invalid_time_zone>),
    F{key<"muteUntil">, &S::mute_until,
      [](S& s, const Stored& v, const SettingReading&) {
        if (!v) return;
        if (auto n = text::parse_integer<int64_t>(*v); n && *n > 0) s.mute_until = *n;
      }}
        .checked([](const SettingField&, SettingWrite& w) -> Status {
          const int64_t* given = given_as<int64_t>(w);
          if (!given) return {};
          w.stage<&S::mute_until>(*given > 0 ? std::optional<int64_t>(*given) : std::nullopt);
          return {};
        }),
    F{key<"coding.worktreesDir">, &S::coding_worktrees_dir, blank_rule<&S::coding_worktrees_dir>, no_row}
        .checked([](const SettingField&, SettingWrite& w) -> Status {
          const std::string* given = given_as<std::string>(w);
          if (!given) return {};
          std::optional<std::string> v = trimmed_or_none(*given);
          if (v) {
            auto dir = check_worktrees_dir(*v);
            if (!dir) return std::unexpected(dir.error());
            v = std::move(*dir);
          }
          w.stage<&S::coding_worktrees_dir>(std::move(v));
          return {};
        })
        .names_a_system_thing()
        .not_from_a_device(),
    F{key<"coding.editor">, &S::coding_editor, blank_rule<&S::coding_editor>, no_row}
        .checked(trimmed<&S::coding_editor, known_editor, unknown_editor>)
        .not_from_a_device(),
    F{key<"coding.keepWhen">, &S::coding_keep_when, blank_rule<&S::coding_keep_when>, no_row}.written_one_of(
        keep_whens, "Invalid cleanup rule"),
    F{key<"coding.cleanupAfterDays">, &S::coding_cleanup_after_days,
      [](S& s, const Stored& v, const SettingReading&) {
        if (!v) return;
        if (auto n = text::parse_integer<int64_t>(text::trim(*v)); n && *n >= 1 && *n <= 3650) s.coding_cleanup_after_days = *n;
      },
      no_row}
        .checked([](const SettingField&, SettingWrite& w) -> Status {
          const int64_t* d = given_as<int64_t>(w);
          if (!d) return {};
          if (*d < 0 || *d > 3650) return fail("Invalid cleanup days");
          w.stage<&S::coding_cleanup_after_days>(*d == 0 ? std::nullopt : std::optional<int64_t>(*d));
          return {};
        }),
    F{key<"voice.engine">, &S::voice_engine}.one_of(voice_engines, "Unknown voice engine"),
    F{key<"voice.model">, &S::voice_model,
      [](S& s, const Stored& v, const SettingReading&) {
        if (v && is_voice_model(*v)) s.voice_model = *v;
      }}
        .checked(known_text<&S::voice_model, is_voice_model, unknown_voice_model>),
    F{key<"voice.language">, &S::voice_language,
      [](S& s, const Stored& v, const SettingReading&) {
        if (v && is_voice_language(*v)) s.voice_language = *v;
      }}
        .checked(known_text<&S::voice_language, is_voice_language, invalid_voice_language>),
    F{key<"voice.endpointUrl">, &S::voice_endpoint_url,
      [](S& s, const Stored& v, const SettingReading&) {
        if (!v) return;
        if (auto url = check_voice_endpoint(*v)) s.voice_endpoint_url = std::move(*url);
      },
      no_row}
        .checked(text_ruled<&S::voice_endpoint_url, check_voice_endpoint>)
        .not_from_a_device(),
    F{key<"voice.endpointModel">, &S::voice_endpoint_model,
      text_rule<&S::voice_endpoint_model, normalize_endpoint_model>}
        .checked(text_ruled<&S::voice_endpoint_model, normalize_endpoint_model>),
    F{key<"assistant.agentId">, &S::assistant_agent_id,
      // Only an agent that still exists.
      [](S& s, const Stored& v, const SettingReading& r) {
        if (v && r.assistant_agent_exists) s.assistant_agent_id = *v;
      },
      no_row}
        .saved_in_round(2)
        .checked(trimmed<&S::assistant_agent_id, known_agent, agent_not_found>)
        .names_a_system_thing(),
    // The assistant's own switch writes it.
    F{key<"assistant.enabled">, &S::assistant_enabled}.written_elsewhere(),
    F{key<"assistant.wake">, &S::assistant_wake,
      [](S& s, const Stored& v, const SettingReading& r) {
        s.assistant_wake = read_wake(v, r.defaults.assistant_wake);
      }}
        .saved_in_round(1)
        .checked(ruled<&S::assistant_wake, std::vector<std::string>, normalize_wake_names>),
    F{key<"assistant.hotkey">, &S::assistant_hotkey, text_rule<&S::assistant_hotkey, normalize_hotkey>}.checked(
        text_ruled<&S::assistant_hotkey, normalize_hotkey>),
    F{key<"assistant.stopHotkey">, &S::assistant_stop_hotkey, text_rule<&S::assistant_stop_hotkey, normalize_hotkey>}
        .checked(text_ruled<&S::assistant_stop_hotkey, normalize_hotkey>),
    {key<"assistant.speak">, &S::assistant_speak},
    {key<"assistant.speakTyped">, &S::assistant_speak_typed},
    {key<"assistant.notch">, &S::assistant_notch},
    F{key<"assistant.voice">, &S::assistant_voice, nullptr, no_row}
        .saved_in_round(3)
        .checked([](const SettingField&, SettingWrite& w) -> Status {
          const std::string* given = given_as<std::string>(w);
          if (!given) return {};
          if (!w.lookups.voice_name) return fail("No voice list on this computer");
          auto v = w.lookups.voice_name(*given);
          if (!v) return std::unexpected(v.error());
          w.stage<&S::assistant_voice>(std::move(*v));
          return {};
        }),
    F{key<"assistant.speakRate">, &S::assistant_speak_rate, int_rule<&S::assistant_speak_rate, check_speech_rate>}
        .checked(number_ruled<&S::assistant_speak_rate, check_speech_rate>),
    F{key<"assistant.listenMode">, &S::assistant_listen_mode,
      [](S& s, const Stored& v, const SettingReading&) {
        if (v && parse_listen_mode(*v)) s.assistant_listen_mode = *v;
      }}
        .checked([](const SettingField&, SettingWrite& w) -> Status {
          const std::string* given = given_as<std::string>(w);
          if (!given) return {};
          std::string v = text::to_lower(text::trim(*given));
          if (!parse_listen_mode(v)) return fail("Unknown listen mode");
          w.stage<&S::assistant_listen_mode>(std::move(v));
          return {};
        }),
    F{key<"assistant.idleUnloadS">, &S::assistant_idle_unload_s,
      int_rule<&S::assistant_idle_unload_s, check_idle_unload>}
        .checked(number_ruled<&S::assistant_idle_unload_s, check_idle_unload>),
    {key<"assistant.lean">, &S::assistant_lean},
    F{key<"assistant.speak_progress">, &S::assistant_speak_progress}.patched_after("assistant.followS"),
    F{key<"autoNewChat">, &S::auto_new_chat}.patched_after("assistant.followS"),
    F{key<"assistant.effort">, &S::assistant_effort, text_rule<&S::assistant_effort, normalize_voice_effort>}.checked(
        text_ruled<&S::assistant_effort, normalize_voice_effort>),
    F{key<"assistant.ack">, &S::assistant_ack, text_rule<&S::assistant_ack, normalize_ack_mode>}.checked(
        text_ruled<&S::assistant_ack, normalize_ack_mode>),
    F{key<"assistant.followS">, &S::assistant_follow_s, int_rule<&S::assistant_follow_s, check_follow_window>}
        .checked(number_ruled<&S::assistant_follow_s, check_follow_window>),
    F{key<"goalVerifierModel">, &S::goal_verifier_model,
      [](S& s, const Stored& v, const SettingReading&) {
        if (auto t = read_blank(v)) s.goal_verifier_model = *t;
      }}
        .checked([](const SettingField&, SettingWrite& w) -> Status {
          const std::string* given = given_as<std::string>(w);
          if (!given) return {};
          auto v = trimmed_or_none(*given);
          if (!v) return fail("goalVerifierModel must not be blank");
          if (auto ok = process::check_argument_text("goalVerifierModel", *v); !ok) return ok;
          w.stage<&S::goal_verifier_model>(std::move(*v));
          return {};
        }),
    F{key<"goalDefaultCostUsd">, &S::goal_default_cost_usd,
      [](S& s, const Stored& v, const SettingReading& r) {
        if (!v) return;
        if (auto n = parse_number(*v))
          s.goal_default_cost_usd = check_goal_spend_limit(*n).value_or(r.defaults.goal_default_cost_usd);
      }}
        .checked(ruled<&S::goal_default_cost_usd, double, check_goal_spend_limit>),
    F{key<"goalDefaultMaxTurns">, &S::goal_default_max_turns, int_rule<&S::goal_default_max_turns, check_goal_max_turns>}
        .checked(number_ruled<&S::goal_default_max_turns, check_goal_max_turns>),
    F{key<"goalDefaultWallMinutes">, &S::goal_default_wall_minutes,
      int_rule<&S::goal_default_wall_minutes, check_goal_wall_minutes>}
        .checked(number_ruled<&S::goal_default_wall_minutes, check_goal_wall_minutes>),
    F{key<"goalOnMessage">, &S::goal_on_message}.one_of(goal_message_modes, "goalOnMessage must be pause or yield"),
    {key<"autoContinue">, &S::auto_continue},
    F{key<"autoContinueMax">, &S::auto_continue_max, int_rule<&S::auto_continue_max, check_auto_continue_max>}
        .checked(number_ruled<&S::auto_continue_max, check_auto_continue_max>),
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
    else if (f.choices_read) s.*f.field.member.text = read_choice(stored[i], f.choices, d.*f.field.member.text);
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

void SettingWrite::stage_text(const record::Field<Settings>& f, std::string value) {
  if (f.kind == record::Kind::opt_text) staged.*f.member.opt_text = std::move(value);
  else staged.*f.member.text = std::move(value);
  put = true;
}

Status check_setting(const SettingField& f, SettingWrite& w) {
  if (f.check) return f.check(f, w);
  if (!f.choices.empty()) return chosen(f, w);
  // The settings without a check are switches, taken as given.
  if (const bool* on = given_as<bool>(w)) {
    w.staged.*f.field.member.flag = *on;
    w.put = true;
  }
  return {};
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
