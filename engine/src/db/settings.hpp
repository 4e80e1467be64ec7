#pragma once
// The settings table (one text value per key) and the typed record of the engine-wide settings
// read from it. Nothing caches the record: every reader reads the table afresh.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/record/record_fields.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/text/literal.hpp"

namespace pellakin::db {

// Field order is the order of reading and of the JSON form; the defaults are those of an
// empty table.
struct Settings {
  std::string browser = "none";
  std::optional<std::string> browser_path;
  bool telemetry_off = false;
  std::string notifications = "all";
  bool notify_preview = true;
  int64_t memory_limit = 256;
  bool keep_awake = false;
  int64_t memory_review = 0;
  bool trace = false;
  std::string cache_ttl = "auto";
  std::optional<std::string> default_provider;
  std::optional<std::string> default_model;
  std::optional<std::string> default_effort;
  std::optional<std::string> timezone;
  std::optional<int64_t> mute_until;
  std::optional<std::string> coding_worktrees_dir;
  std::optional<std::string> coding_editor;
  std::optional<std::string> coding_keep_when;
  std::optional<int64_t> coding_cleanup_after_days;
  std::string voice_engine = "whisper-cli";
  std::string voice_model = "base";
  std::string voice_language = "auto";
  std::optional<std::string> voice_endpoint_url;
  std::string voice_endpoint_model = "whisper-1";
  std::optional<std::string> assistant_agent_id;
  bool assistant_enabled = false;
  std::vector<std::string> assistant_wake = {"jarvis"};
  std::string assistant_hotkey = "Alt+Space";
  std::string assistant_stop_hotkey = "Ctrl+Alt+Escape";
  bool assistant_speak = true;
  bool assistant_speak_typed = false;
  bool assistant_notch = true;
  std::optional<std::string> assistant_voice;
  int64_t assistant_speak_rate = 190;
  std::string assistant_listen_mode = "hotkey";
  int64_t assistant_idle_unload_s = 900;
  bool assistant_lean = true;
  bool assistant_speak_progress = false;
  bool auto_new_chat = false;
  std::string assistant_effort = "low";
  std::string assistant_ack = "voice";
  int64_t assistant_follow_s = 10;
  std::string goal_verifier_model = "claude-haiku-5-5";
  double goal_default_cost_usd = 5.0;
  int64_t goal_default_max_turns = 30;
  int64_t goal_default_wall_minutes = 240;
  std::string goal_on_message = "pause";
  bool auto_continue = true;
  int64_t auto_continue_max = 3;

  // Defined in settings.cpp, not in every file that copies or moves the record.
  Settings();
  Settings(const Settings&);
  Settings(Settings&&) noexcept;
  Settings& operator=(const Settings&);
  Settings& operator=(Settings&&) noexcept;
  ~Settings();

  bool operator==(const Settings&) const = default;
};

// What a setting's reading rule is given besides its stored text.
struct SettingReading {
  const Settings& defaults;
  bool assistant_agent_exists = false;
};
using StoredSetting = std::optional<std::string>;
using SettingRule = void (*)(Settings& s, const StoredSetting& stored, const SettingReading& reading);

// How a setting without a value is saved.
enum class AbsentSetting : uint8_t { empty_text, no_row };

// A setting's names, all from its stored key: its member in the JSON form is the key's words
// joined in camel case ("coding.worktreesDir" -> "codingWorktreesDir", "memory_review" ->
// "memoryReview"), its argument of set_settings the JSON member's words in snake case
// ("coding_worktrees_dir"). key<"coding.worktreesDir"> gives all three.
struct SettingNames {
  std::string_view stored;
  std::string_view json;
  std::string_view param;
};

namespace setting_names {
using text::Literal;
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
// A name spelled out once at compile time, with its length.
template <std::size_t N>
struct Spelled {
  char text[N]{};
  std::size_t size = 0;
  constexpr void add(char c) { text[size++] = c; }
  constexpr std::string_view view() const { return {text, size}; }
};
template <Literal K>
constexpr auto json_of = [] {
  Spelled<sizeof(K.text)> out;
  bool raise = false;
  for (std::size_t i = 0; i + 1 < sizeof(K.text); ++i) {
    char c = K.text[i];
    if (c == '.' || c == '_') {
      raise = true;
      continue;
    }
    out.add(raise && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    raise = false;
  }
  return out;
}();
template <Literal K>
constexpr auto param_of = [] {
  Spelled<2 * sizeof(K.text)> out;
  for (char c : json_of<K>.view()) {
    if (is_upper(c)) {
      out.add('_');
      out.add(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.add(c);
    }
  }
  return out;
}();
}  // namespace setting_names

template <setting_names::Literal K>
constexpr SettingNames key{K.view(), setting_names::json_of<K>.view(),
                           setting_names::param_of<K>.view()};

struct SettingField;

// What a write check asks of the running engine, which this floor cannot see.
struct SettingLookups {
  std::function<bool(const std::string& name)> provider_known;
  std::function<bool(const std::string& id)> agent_exists;
  // The name of a voice the speech program lists, nothing for a blank text (no voice).
  std::function<Result<std::optional<std::string>>(const std::string& given)> voice_name;
};

// A value set_settings was given for one setting, read by the setting's kind: a text, a whole
// number (also for an optional one), a number, a flag or a list of texts. Nothing when left out.
using GivenSetting = std::optional<std::variant<std::string, int64_t, double, bool, std::vector<std::string>>>;

// One setting's write: the check puts the value it accepts into `staged` and says so in `put`.
struct SettingWrite {
  const GivenSetting& given;
  const SettingLookups& lookups;
  Settings& staged;
  bool put = false;

  template <auto Member, class V>
  void stage(V&& value) {
    staged.*Member = std::forward<V>(value);
    put = true;
  }
  // A member of the text kinds, by its field.
  void stage_text(const record::Field<Settings>& f, std::string value);
};
// Checks a given value (called when nothing is given too) and stages what it accepts; the error
// is the user's text, and then nothing is saved.
using SettingCheck = Status (*)(const SettingField& field, SettingWrite& write);

// One setting, in the order of the record's JSON form: its names, its member, the rule that reads
// its stored text (none: its kind's plain reading, the default for nothing stored) and how it is
// saved without a value. Saved in table order, or in a later round (saved_in_round); changed by
// set_settings with the arguments in table order, or right after another setting
// (patched_after), or not at all (written_elsewhere: nor saved with the rest).
// How set_settings takes it: its check (none: a switch, taken as given; with allowed values and
// no check, one of them), whether its text names something of the computer (a NUL is refused),
// whether the argument is required, and whether a paired device may change it.
// A stored text of a number is the number's digits, a flag "true" or "false", a list its JSON array.
struct SettingField {
  std::string_view stored_key;
  record::Field<Settings> field;
  std::string_view param;
  SettingRule read = nullptr;
  AbsentSetting absent = AbsentSetting::empty_text;
  uint8_t save_round = 0;
  bool saved = true;
  bool patched = true;
  std::string_view patch_after;  // a stored key; empty: in table order
  SettingCheck check = nullptr;
  // The values a write may give; with choices_read, the stored text is read as one of them too.
  std::span<const std::string_view> choices;
  // The words for a value outside them, where a "{}" stands for the value.
  std::string_view refusal;
  bool choices_read = false;
  bool system_text = false;
  bool required = false;
  bool device_may_set = true;

  template <class M>
  constexpr SettingField(SettingNames names, M Settings::*member, SettingRule read = nullptr,
                         AbsentSetting absent = AbsentSetting::empty_text)
      : stored_key(names.stored), field(names.json, member), param(names.param), read(read), absent(absent) {}

  constexpr SettingField saved_in_round(uint8_t round) const {
    SettingField f = *this;
    f.save_round = round;
    return f;
  }
  constexpr SettingField patched_after(std::string_view stored) const {
    SettingField f = *this;
    f.patch_after = stored;
    return f;
  }
  constexpr SettingField written_elsewhere() const {
    SettingField f = *this;
    f.saved = false;
    f.patched = false;
    f.param = {};
    return f;
  }
  constexpr SettingField checked(SettingCheck c) const {
    SettingField f = *this;
    f.check = c;
    return f;
  }
  // Written only as one of `values`; read so too.
  constexpr SettingField one_of(std::span<const std::string_view> values, std::string_view words) const {
    SettingField f = written_one_of(values, words);
    f.choices_read = true;
    return f;
  }
  // Written only as one of `values`; a stored text outside them still reads as it stands.
  constexpr SettingField written_one_of(std::span<const std::string_view> values, std::string_view words) const {
    SettingField f = *this;
    f.choices = values;
    f.refusal = words;
    return f;
  }
  constexpr SettingField names_a_system_thing() const {
    SettingField f = *this;
    f.system_text = true;
    return f;
  }
  constexpr SettingField required_arg() const {
    SettingField f = *this;
    f.required = true;
    return f;
  }
  // What starts a program, or where files are made and removed: set on the computer only.
  constexpr SettingField not_from_a_device() const {
    SettingField f = *this;
    f.device_may_set = false;
    return f;
  }
};
// The table, in the order of the record's JSON form.
std::span<const SettingField> setting_fields();
// The row's write check: its own, else one of its allowed values, else a switch as given.
Status check_setting(const SettingField& field, SettingWrite& write);

// One value as stored (untrimmed); nothing when the key has no row.
sqlite::Result<std::optional<std::string>> read_setting(sqlite::Database& db, std::string_view key);
// Inserts the row or replaces the value of an existing key.
sqlite::Result<void> put_setting(sqlite::Database& db, std::string_view key, std::string_view value);
// put_setting with the database error as the user's text.
Status write_setting(sqlite::Database& db, std::string_view key, std::string_view value);
sqlite::Result<void> delete_setting(sqlite::Database& db, std::string_view key);

// Reads the record's keys in one statement; a bad stored value gives the field's default, and
// only a database error fails. The caller holds the database lock.
sqlite::Result<Settings> read_settings(sqlite::Database& db);
// load_settings (read_settings under the engine state's lock) is in core/load_settings.hpp.

// Writes every field but `assistant.enabled` in one transaction; nothing changes on an error.
// The caller holds the database lock.
sqlite::Result<void> save_settings(sqlite::Database& db, const Settings& settings);

// The record's JSON form (field names in camel case, in declaration order).
Json settings_json(const Settings& settings);
// The compact text of that form: the reply of the settings commands.
std::string settings_reply_json(const Settings& settings);
// An error text passes through unchanged.
Result<std::string> settings_reply_json(const Result<Settings>& outcome);

// A database error as the text a command answers.
std::string sql_error_text(const sqlite::Error& error);

}  // namespace pellakin::db
