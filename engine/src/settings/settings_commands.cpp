#include "engine/src/settings/settings_commands.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/process/program_text.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/platform_commands/keep_awake.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/provider_lookup.hpp"
#include "engine/src/voice/assistant_follow.hpp"
#include "engine/src/voice/voice_name.hpp"

namespace pellakin::settings {

namespace {

using db::Settings;
using dispatch::ArgType;

// A setting's argument type follows its member's kind.
ArgType arg_type_of(record::Kind kind) {
  switch (kind) {
    case record::Kind::flag: return ArgType::flag;
    case record::Kind::integer:
    case record::Kind::opt_integer: return ArgType::i64;
    case record::Kind::real: return ArgType::f64;
    case record::Kind::text_list: return ArgType::texts;
    default: return ArgType::text;
  }
}

// The settings set_settings changes, in the order of their arguments.
const std::vector<const db::SettingField*>& patched_settings() {
  static const std::vector<const db::SettingField*> fields = [] {
    std::vector<const db::SettingField*> out;
    const auto all = db::setting_fields();
    for (const auto& f : all) {
      if (!f.patched || !f.patch_after.empty()) continue;
      out.push_back(&f);
      for (const auto& later : all)
        if (later.patched && later.patch_after == f.stored_key) out.push_back(&later);
    }
    return out;
  }();
  return fields;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

std::optional<std::string> trimmed_or_none(std::string_view s) {
  std::string_view t = text::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The page reader program is started by path later: only an executable file that no other
// user can replace.
Status check_browser_path(const std::string& path) {
  if (!path.starts_with('/')) return fail("Browser path must be an absolute path");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return fail("Browser path must be an executable file");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("Browser path must not be writable by other users");
  return {};
}

bool is_system_folder(const std::filesystem::path& folder) {
  static constexpr std::array<std::string_view, 24> exact = {
      "/",     "/bin",  "/boot",  "/dev",         "/etc",    "/home",   "/lib",          "/lib32",
      "/lib64", "/libx32", "/media", "/mnt",      "/opt",    "/proc",   "/root",         "/run",
      "/sbin", "/srv",  "/sys",   "/tmp",         "/usr",    "/var",    "/Applications", "/Users"};
  static constexpr std::array<std::string_view, 17> trees = {
      "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/sbin", "/sys", "/usr",
      "/System", "/Library", "/private", "/cores", "/Volumes"};
  const std::string s = folder.string();
  for (auto e : exact)
    if (s == e) return true;
  for (auto t : trees)
    if (s == t || (s.starts_with(t) && s.size() > t.size() && s[t.size()] == '/')) return true;
  return false;
}

// Worktrees are created and removed below this folder: it must be a real folder of this user,
// never the root or a system folder.
Result<std::string> check_worktrees_dir(const std::string& path) {
  if (!path.starts_with('/')) return fail("Worktrees folder must be an absolute path");
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec)) return fail("Worktrees folder not found");
  if (is_system_folder(canonical)) return fail("Worktrees folder must not be a system folder");
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0 || st.st_uid != ::geteuid())
    return fail("Worktrees folder must be owned by you");
  return canonical.string();
}

// The model name becomes a program argument later: bounded and never an option.
constexpr std::size_t kModelNameMax = 200;
Status check_model_name(std::string_view model) {
  if (model.size() > kModelNameMax) return failf("Model name is too long (at most {} bytes)", kModelNameMax);
  if (text::trim(model).starts_with('-')) return fail("Model name must not start with \"-\"");
  return {};
}

Result<std::optional<std::string>> validate_effort(std::string_view text) {
  auto t = trimmed_or_none(text);
  if (!t) return std::optional<std::string>();
  if (!one_of(*t, {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"})) return fail("Invalid effort");
  return t;
}

bool is_time_zone_name(std::string_view tz) {
  if (tz.empty() || tz.size() > 64 || tz.find("..") != std::string_view::npos || tz.starts_with('/')) return false;
  return std::all_of(tz.begin(), tz.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
           c == '-' || c == '/';
  });
}

bool agent_exists(core::Core& core, const std::string& id) {
  return core.with_db([&](sqlite::Database& db) {
    auto found = db.query_value<int64_t>("SELECT 1 FROM agents WHERE id = ?1", id);
    return found && found->has_value();
  });
}

// The checked values wait in `staged` until the stored settings are read; each change copies its
// one member across.
struct Changes {
  Settings staged;
  std::vector<const record::Field<Settings>*> given;

  void apply(Settings& next) const {
    for (const auto* f : given) record::copy_field(*f, staged, next);
  }
};

struct Checking {
  core::Core& core;
  const dispatch::Args& a;
  Changes& changes;
  const record::Field<Settings>& field;
  std::string_view param;

  template <auto Member, class V>
  void put(V&& value) {
    changes.staged.*Member = std::forward<V>(value);
    changes.given.push_back(&field);
  }
};

// A given value (read by `Read`) that `Rule` accepts, in the form it gives back.
template <auto Member, auto Rule, auto Read>
Status ruled(Checking& c) {
  auto given = (c.a.*Read)(c.param);
  if (!given) return {};
  auto v = Rule(*given);
  if (!v) return std::unexpected(v.error());
  c.put<Member>(*v);
  return {};
}

// A given text that is one of `choices`; else `refusal`, where a "{}" stands for the text.
template <auto Member>
Status chosen(Checking& c, std::initializer_list<std::string_view> choices, std::string_view refusal) {
  auto v = c.a.opt_text(c.param);
  if (!v) return {};
  if (!one_of(*v, choices)) return fail(fmt::format(fmt::runtime(refusal), text::quoted_value(*v)));
  c.put<Member>(*v);
  return {};
}

// A given whole number that is one of `choices`; else `refusal`, where a "{}" stands for it.
template <auto Member>
Status chosen_number(Checking& c, std::initializer_list<int64_t> choices, std::string_view refusal) {
  auto v = c.a.opt_i64(c.param);
  if (!v) return {};
  if (std::find(choices.begin(), choices.end(), *v) == choices.end())
    return fail(fmt::format(fmt::runtime(refusal), *v));
  c.put<Member>(*v);
  return {};
}

// A given text that `known` accepts as it stands; else `refusal`.
template <auto Member, auto Known>
Status known_text(Checking& c, std::string_view refusal) {
  auto v = c.a.opt_text(c.param);
  if (!v) return {};
  if (!Known(*v)) return fail(std::string(refusal));
  c.put<Member>(*v);
  return {};
}

// A given text trimmed, blank for none; a text that is not blank must be `known`, else `refusal`.
template <auto Member>
Status trimmed(Checking& c, bool (*known)(Checking& c, const std::string& v), std::string_view refusal) {
  auto given = c.a.opt_text(c.param);
  if (!given) return {};
  auto v = trimmed_or_none(*given);
  if (v && !known(c, *v)) return fail(std::string(refusal));
  c.put<Member>(v);
  return {};
}

using dispatch::Args;

// The check of a setting whose value has a rule, and what its text becomes (a path, a folder or
// an agent's id is refused with a NUL); every other setting takes the given value.
struct SettingCheck {
  std::string_view param;
  Status (*check)(Checking& c);
  dispatch::TextUse use = dispatch::TextUse::stored;
};
constexpr dispatch::TextUse system_text = dispatch::TextUse::system;

constexpr SettingCheck kChecks[] = {
    {"browser",
     [](Checking& c) -> Status {
       auto v = c.a.text("browser");
       if (!one_of(v, {"none", "vorn"})) return fail("unknown browser backend");
       c.put<&Settings::browser>(v);
       return {};
     }},
    // Left out, the browser path is cleared.
    {"browser_path",
     [](Checking& c) -> Status {
       auto given = c.a.opt_text("browser_path");
       std::optional<std::string> v = given ? trimmed_or_none(*given) : std::nullopt;
       if (v)
         if (auto ok = check_browser_path(*v); !ok) return ok;
       c.put<&Settings::browser_path>(v);
       return {};
     },
     system_text},
    {"notifications",
     [](Checking& c) {
       return chosen<&Settings::notifications>(c, {"all", "errors", "off"}, "Unknown notification level: {}");
     }},
    {"memory_limit",
     [](Checking& c) {
       return chosen_number<&Settings::memory_limit>(c, {64, 128, 256, 512}, "Invalid memory limit: {}");
     }},
    {"memory_review",
     [](Checking& c) {
       return chosen_number<&Settings::memory_review>(c, {0, 10, 20, 40}, "Invalid memory review: {}");
     }},
    {"cache_ttl",
     [](Checking& c) {
       return chosen<&Settings::cache_ttl>(c, {"auto", "1h", "5m", "inherit"}, "Unknown cache TTL: {}");
     }},
    {"default_provider",
     [](Checking& c) {
       return trimmed<&Settings::default_provider>(
           c, [](Checking& k, const std::string& v) { return run::get_provider_spec(k.core, v).has_value(); },
           "Unknown provider");
     }},
    {"default_model",
     [](Checking& c) -> Status {
       auto given = c.a.opt_text("default_model");
       if (!given) return {};
       std::optional<std::string> v;
       if (!text::trim(*given).empty()) {
         if (auto ok = check_model_name(*given); !ok) return ok;
         if (auto ok = process::check_argument_text("defaultModel", *given); !ok) return ok;
         v = rt::redact_secrets(*given);
       }
       c.put<&Settings::default_model>(v);
       return {};
     }},
    {"default_effort", ruled<&Settings::default_effort, validate_effort, &Args::opt_text>},
    {"timezone",
     [](Checking& c) {
       return trimmed<&Settings::timezone>(
           c, [](Checking&, const std::string& v) { return is_time_zone_name(v); }, "Invalid time zone");
     }},
    {"mute_until",
     [](Checking& c) -> Status {
       auto given = c.a.opt_i64("mute_until");
       if (!given) return {};
       c.put<&Settings::mute_until>(*given > 0 ? given : std::nullopt);
       return {};
     }},
    {"coding_worktrees_dir",
     [](Checking& c) -> Status {
       auto given = c.a.opt_text("coding_worktrees_dir");
       if (!given) return {};
       std::optional<std::string> v = trimmed_or_none(*given);
       if (v) {
         auto dir = check_worktrees_dir(*v);
         if (!dir) return std::unexpected(dir.error());
         v = *dir;
       }
       c.put<&Settings::coding_worktrees_dir>(v);
       return {};
     },
     system_text},
    {"coding_editor",
     [](Checking& c) {
       return trimmed<&Settings::coding_editor>(
           c,
           [](Checking&, const std::string& v) {
             return one_of(v, {"code", "cursor", "windsurf", "zed", "subl", "idea", "webstorm", "pycharm", "fleet",
                               "finder"});
           },
           "Unknown editor");
     }},
    {"coding_keep_when",
     [](Checking& c) {
       return chosen<&Settings::coding_keep_when>(c, {"uncommitted", "any", "tracked"}, "Invalid cleanup rule");
     }},
    {"coding_cleanup_after_days",
     [](Checking& c) -> Status {
       auto d = c.a.opt_i64("coding_cleanup_after_days");
       if (!d) return {};
       if (*d < 0 || *d > 3650) return fail("Invalid cleanup days");
       c.put<&Settings::coding_cleanup_after_days>(*d == 0 ? std::nullopt : d);
       return {};
     }},
    {"voice_engine",
     [](Checking& c) {
       return chosen<&Settings::voice_engine>(c, {"off", "whisper-cli", "parakeet", "endpoint"},
                                              "Unknown voice engine");
     }},
    {"voice_model",
     [](Checking& c) { return known_text<&Settings::voice_model, db::is_voice_model>(c, "Unknown voice model"); }},
    {"voice_language",
     [](Checking& c) {
       return known_text<&Settings::voice_language, db::is_voice_language>(c, "Invalid voice language");
     }},
    {"voice_endpoint_url", ruled<&Settings::voice_endpoint_url, db::check_voice_endpoint, &Args::opt_text>},
    {"voice_endpoint_model", ruled<&Settings::voice_endpoint_model, db::normalize_endpoint_model, &Args::opt_text>},
    {"assistant_agent_id",
     [](Checking& c) {
       return trimmed<&Settings::assistant_agent_id>(
           c, [](Checking& k, const std::string& v) { return agent_exists(k.core, v); }, "agent not found");
     },
     system_text},
    {"assistant_wake", ruled<&Settings::assistant_wake, db::normalize_wake_names, &Args::opt_texts>},
    {"assistant_hotkey", ruled<&Settings::assistant_hotkey, db::normalize_hotkey, &Args::opt_text>},
    {"assistant_stop_hotkey", ruled<&Settings::assistant_stop_hotkey, db::normalize_hotkey, &Args::opt_text>},
    {"assistant_voice",
     [](Checking& c) -> Status {
       auto given = c.a.opt_text("assistant_voice");
       if (!given) return {};
       auto v = voice::check_voice_name(given, c.core);
       if (!v) return std::unexpected(v.error());
       std::optional<std::string> name;
       if (v->kind == voice::VoiceNameCheck::Kind::name) name = v->name;
       c.put<&Settings::assistant_voice>(name);
       return {};
     }},
    {"assistant_speak_rate", ruled<&Settings::assistant_speak_rate, db::check_speech_rate, &Args::opt_i64>},
    {"assistant_listen_mode",
     [](Checking& c) -> Status {
       auto given = c.a.opt_text("assistant_listen_mode");
       if (!given) return {};
       std::string v = text::to_lower(text::trim(*given));
       if (!db::parse_listen_mode(v)) return fail("Unknown listen mode");
       c.put<&Settings::assistant_listen_mode>(v);
       return {};
     }},
    {"assistant_idle_unload_s", ruled<&Settings::assistant_idle_unload_s, db::check_idle_unload, &Args::opt_i64>},
    {"assistant_effort", ruled<&Settings::assistant_effort, db::normalize_voice_effort, &Args::opt_text>},
    {"assistant_ack", ruled<&Settings::assistant_ack, db::normalize_ack_mode, &Args::opt_text>},
    {"assistant_follow_s", ruled<&Settings::assistant_follow_s, db::check_follow_window, &Args::opt_i64>},
    {"goal_verifier_model",
     [](Checking& c) -> Status {
       auto given = c.a.opt_text("goal_verifier_model");
       if (!given) return {};
       auto v = trimmed_or_none(*given);
       if (!v) return fail("goalVerifierModel must not be blank");
       if (auto ok = process::check_argument_text("goalVerifierModel", *v); !ok) return ok;
       c.put<&Settings::goal_verifier_model>(*v);
       return {};
     }},
    {"goal_default_cost_usd", ruled<&Settings::goal_default_cost_usd, db::check_goal_spend_limit, &Args::opt_f64>},
    {"goal_default_max_turns", ruled<&Settings::goal_default_max_turns, db::check_goal_max_turns, &Args::opt_i64>},
    {"goal_default_wall_minutes",
     ruled<&Settings::goal_default_wall_minutes, db::check_goal_wall_minutes, &Args::opt_i64>},
    {"goal_on_message",
     [](Checking& c) {
       return chosen<&Settings::goal_on_message>(c, {"pause", "yield"}, "goalOnMessage must be pause or yield");
     }},
    {"auto_continue_max", ruled<&Settings::auto_continue_max, db::check_auto_continue_max, &Args::opt_i64>},
};

const SettingCheck* check_of(std::string_view param) {
  auto check = std::find_if(std::begin(kChecks), std::end(kChecks), [&](const auto& c) { return c.param == param; });
  return check == std::end(kChecks) ? nullptr : check;
}

// Walks the given values in the order of the arguments; the first failure is the answer.
Result<Changes> check_patch(core::Core& core, const dispatch::Args& a) {
  Changes changes;
  for (const db::SettingField* f : patched_settings()) {
    const SettingCheck* check = check_of(f->param);
    Checking c{core, a, changes, f->field, f->param};
    if (check) {
      if (auto ok = check->check(c); !ok) return std::unexpected(ok.error());
    } else if (auto v = a.opt_flag(f->param)) {
      // The settings without a rule are switches.
      changes.staged.*f->field.member.flag = *v;
      changes.given.push_back(&f->field);
    }
  }
  return changes;
}

}  // namespace

std::span<const dispatch::ArgSpec> set_settings_args() {
  static const std::vector<dispatch::ArgSpec> args = [] {
    std::vector<dispatch::ArgSpec> out;
    for (const db::SettingField* f : patched_settings()) {
      const SettingCheck* check = check_of(f->param);
      auto need = f->param == "browser" ? dispatch::ArgNeed::required : dispatch::ArgNeed::optional;
      out.emplace_back(f->param, arg_type_of(f->field.kind), check ? check->use : dispatch::TextUse::stored, need);
    }
    return out;
  }();
  return args;
}

const std::vector<std::string_view> kSetSettingsParams = [] {
  std::vector<std::string_view> names;
  for (const db::SettingField* f : patched_settings()) names.push_back(f->param);
  return names;
}();

Result<db::Settings> apply_settings(const core::CorePtr& core, const dispatch::Args& patch) {
  auto changes = check_patch(*core, patch);
  if (!changes) return std::unexpected(changes.error());

  auto saved = core->with_db([&](sqlite::Database& db) -> Result<db::Settings> {
    auto current = db::read_settings(db);
    if (!current) return fail(db::sql_error_text(current.error()));
    db::Settings next = *current;
    changes->apply(next);
    if (!next.assistant_agent_id) next.assistant_enabled = false;

    // Checked on the merged values: changing only one of the two can clash with the other.
    if (!next.assistant_stop_hotkey.empty() && next.assistant_stop_hotkey == next.assistant_hotkey)
      return fail("The stop hotkey must differ from the push-to-talk hotkey");
    if (auto ok = db::save_settings(db, next); !ok) return fail(db::sql_error_text(ok.error()));
    if (current->assistant_enabled && !next.assistant_enabled) (void)db::put_setting(db, "assistant.enabled", "false");
    // The claude model list depends on telemetryOff; fetch it afresh next time.
    if (current->telemetry_off != next.telemetry_off)
      (void)db.execute("DELETE FROM provider_models WHERE provider = ?1", "claude");
    return next;
  });
  if (!saved) return saved;

  core->trace_enabled = saved->trace;
  (void)platform::apply_keep_awake(*core);
  voice::sync_voice_assistant(core);
  voice::register_stop_hotkey(core);
  return saved;
}

Result<dispatch::BlockingJob> get_settings_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob(
      [core = ctx.core]() -> dispatch::CommandReply { return db::settings_reply_json(core::load_settings(*core)); });
}

Result<dispatch::BlockingJob> set_settings_command(const dispatch::CommandContext& ctx, const dispatch::Args& a) {
  return dispatch::BlockingJob([core = ctx.core, patch = a.copy()]() -> dispatch::CommandReply {
    return db::settings_reply_json(apply_settings(core, patch));
  });
}

}  // namespace pellakin::settings
