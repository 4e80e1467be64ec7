#include "engine/src/dispatch/settings_commands.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "engine/src/voice/assistant_follow.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/voice/voice_name.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/export/keep_awake.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/provider_lookup.hpp"

namespace pellakin::dispatch {

const std::vector<std::string_view> kSetSettingsParams = {
    "browser", "browser_path", "telemetry_off", "notifications", "notify_preview", "memory_limit", "keep_awake",
    "memory_review", "trace", "cache_ttl", "default_provider", "default_model", "default_effort", "timezone",
    "mute_until", "coding_worktrees_dir", "coding_editor", "coding_keep_when", "coding_cleanup_after_days",
    "voice_engine", "voice_model", "voice_language", "voice_endpoint_url", "voice_endpoint_model",
    "assistant_agent_id", "assistant_wake", "assistant_hotkey", "assistant_stop_hotkey", "assistant_speak",
    "assistant_speak_typed", "assistant_notch", "assistant_voice", "assistant_speak_rate", "assistant_listen_mode",
    "assistant_idle_unload_s", "assistant_lean", "assistant_effort", "assistant_ack", "assistant_follow_s",
    "assistant_speak_progress", "auto_new_chat", "goal_verifier_model", "goal_default_cost_usd",
    "goal_default_max_turns", "goal_default_wall_minutes", "goal_on_message", "auto_continue", "auto_continue_max",
};

namespace {

constexpr std::string_view kCommand = "set_settings";

// Reads one member into `out`; the first failure is kept and stops the later reads.
class PatchReader {
 public:
  explicit PatchReader(const Json& args) : args_(args) {}

  template <class T, class Reader>
  void read(std::string_view param, T& out, Reader reader) {
    if (!error_.empty()) return;
    auto r = reader(args_, kCommand, param);
    if (!r) {
      error_ = r.error();
      return;
    }
    out = std::move(*r);
  }
  void text(std::string_view p, std::optional<std::string>& out) { read(p, out, command_arg_opt_string); }
  void flag(std::string_view p, std::optional<bool>& out) { read(p, out, arg_opt_bool); }
  void integer(std::string_view p, std::optional<int64_t>& out) { read(p, out, arg_opt_int); }

  const std::string& error() const { return error_; }

 private:
  const Json& args_;
  std::string error_;
};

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
// one member across (a plain function per member, not a closure per value).
struct Changes {
  db::Settings staged;
  std::vector<void (*)(const db::Settings& staged, db::Settings& next)> copies;

  void apply(db::Settings& next) const {
    for (auto copy : copies) copy(staged, next);
  }
};

template <auto Member>
void copy_member(const db::Settings& from, db::Settings& to) {
  to.*Member = from.*Member;
}

template <auto Member, class V>
void put(Changes& changes, V&& value) {
  changes.staged.*Member = std::forward<V>(value);
  changes.copies.push_back(&copy_member<Member>);
}

// Walks the given values in the fixed order of the checks; the first failure is the answer.
Result<Changes> check_patch(core::Core& core, const SettingsPatch& p) {
  Changes changes;

  if (!one_of(p.browser, {"none", "vorn"})) return fail("unknown browser backend");
  put<&db::Settings::browser>(changes, p.browser);

  std::optional<std::string> browser_path = p.browser_path ? trimmed_or_none(*p.browser_path) : std::nullopt;
  if (browser_path)
    if (auto ok = check_browser_path(*browser_path); !ok) return std::unexpected(ok.error());
  put<&db::Settings::browser_path>(changes, browser_path);

  if (p.telemetry_off) put<&db::Settings::telemetry_off>(changes, *p.telemetry_off);
  if (p.notifications) {
    if (!one_of(*p.notifications, {"all", "errors", "off"}))
      return failf("Unknown notification level: {}", *p.notifications);
    put<&db::Settings::notifications>(changes, *p.notifications);
  }
  if (p.notify_preview) put<&db::Settings::notify_preview>(changes, *p.notify_preview);
  if (p.memory_limit) {
    int64_t v = *p.memory_limit;
    if (v != 64 && v != 128 && v != 256 && v != 512) return failf("Invalid memory limit: {}", v);
    put<&db::Settings::memory_limit>(changes, v);
  }
  if (p.keep_awake) put<&db::Settings::keep_awake>(changes, *p.keep_awake);
  if (p.memory_review) {
    int64_t v = *p.memory_review;
    if (v != 0 && v != 10 && v != 20 && v != 40) return failf("Invalid memory review: {}", v);
    put<&db::Settings::memory_review>(changes, v);
  }
  if (p.trace) put<&db::Settings::trace>(changes, *p.trace);
  if (p.cache_ttl) {
    if (!one_of(*p.cache_ttl, {"auto", "1h", "5m", "inherit"})) return failf("Unknown cache TTL: {}", *p.cache_ttl);
    put<&db::Settings::cache_ttl>(changes, *p.cache_ttl);
  }
  if (p.default_provider) {
    auto v = trimmed_or_none(*p.default_provider);
    if (v && !run::get_provider_spec(core, *v)) return fail("Unknown provider");
    put<&db::Settings::default_provider>(changes, v);
  }
  if (p.default_model) {
    std::optional<std::string> v;
    if (!text::trim(*p.default_model).empty()) {
      if (auto ok = check_model_name(*p.default_model); !ok) return std::unexpected(ok.error());
      v = rt::redact_secrets(*p.default_model);
    }
    put<&db::Settings::default_model>(changes, v);
  }
  if (p.default_effort) {
    auto v = validate_effort(*p.default_effort);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::default_effort>(changes, *v);
  }
  if (p.timezone) {
    auto v = trimmed_or_none(*p.timezone);
    if (v && !is_time_zone_name(*v)) return fail("Invalid time zone");
    put<&db::Settings::timezone>(changes, v);
  }
  if (p.mute_until) {
    std::optional<int64_t> v = *p.mute_until > 0 ? p.mute_until : std::nullopt;
    put<&db::Settings::mute_until>(changes, v);
  }
  if (p.coding_worktrees_dir) {
    std::optional<std::string> v = trimmed_or_none(*p.coding_worktrees_dir);
    if (v) {
      auto dir = check_worktrees_dir(*v);
      if (!dir) return std::unexpected(dir.error());
      v = *dir;
    }
    put<&db::Settings::coding_worktrees_dir>(changes, v);
  }
  if (p.coding_editor) {
    auto v = trimmed_or_none(*p.coding_editor);
    if (v && !one_of(*v, {"code", "cursor", "windsurf", "zed", "subl", "idea", "webstorm", "pycharm", "fleet",
                          "finder"}))
      return fail("Unknown editor");
    put<&db::Settings::coding_editor>(changes, v);
  }
  if (p.coding_keep_when) {
    if (!one_of(*p.coding_keep_when, {"uncommitted", "any", "tracked"})) return fail("Invalid cleanup rule");
    put<&db::Settings::coding_keep_when>(changes, *p.coding_keep_when);
  }
  if (p.coding_cleanup_after_days) {
    int64_t d = *p.coding_cleanup_after_days;
    if (d < 0 || d > 3650) return fail("Invalid cleanup days");
    std::optional<int64_t> v = d == 0 ? std::nullopt : std::optional<int64_t>(d);
    put<&db::Settings::coding_cleanup_after_days>(changes, v);
  }
  if (p.voice_engine) {
    if (!one_of(*p.voice_engine, {"off", "whisper-cli", "parakeet", "endpoint"})) return fail("Unknown voice engine");
    put<&db::Settings::voice_engine>(changes, *p.voice_engine);
  }
  if (p.voice_model) {
    if (!db::is_voice_model(*p.voice_model)) return fail("Unknown voice model");
    put<&db::Settings::voice_model>(changes, *p.voice_model);
  }
  if (p.voice_language) {
    if (!db::is_voice_language(*p.voice_language)) return fail("Invalid voice language");
    put<&db::Settings::voice_language>(changes, *p.voice_language);
  }
  if (p.voice_endpoint_url) {
    auto v = db::check_voice_endpoint(*p.voice_endpoint_url);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::voice_endpoint_url>(changes, *v);
  }
  if (p.voice_endpoint_model) {
    auto v = db::normalize_endpoint_model(*p.voice_endpoint_model);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::voice_endpoint_model>(changes, *v);
  }
  if (p.assistant_agent_id) {
    auto v = trimmed_or_none(*p.assistant_agent_id);
    if (v && !agent_exists(core, *v)) return fail("agent not found");
    put<&db::Settings::assistant_agent_id>(changes, v);
  }
  if (p.assistant_wake) {
    auto v = db::normalize_wake_names(*p.assistant_wake);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::assistant_wake>(changes, *v);
  }
  if (p.assistant_hotkey) {
    auto v = db::normalize_hotkey(*p.assistant_hotkey);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::assistant_hotkey>(changes, *v);
  }
  if (p.assistant_stop_hotkey) {
    auto v = db::normalize_hotkey(*p.assistant_stop_hotkey);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::assistant_stop_hotkey>(changes, *v);
  }
  if (p.assistant_voice) {
    auto v = voice::check_voice_name(p.assistant_voice, core);
    if (!v) return std::unexpected(v.error());
    std::optional<std::string> voice;
    if (v->kind == pellakin::voice::VoiceNameCheck::Kind::name) voice = v->name;
    put<&db::Settings::assistant_voice>(changes, voice);
  }
  if (p.assistant_speak) put<&db::Settings::assistant_speak>(changes, *p.assistant_speak);
  if (p.assistant_speak_typed) put<&db::Settings::assistant_speak_typed>(changes, *p.assistant_speak_typed);
  if (p.assistant_notch) put<&db::Settings::assistant_notch>(changes, *p.assistant_notch);
  if (p.assistant_speak_rate) {
    auto v = db::check_speech_rate(*p.assistant_speak_rate);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::assistant_speak_rate>(changes, *v);
  }
  if (p.assistant_listen_mode) {
    std::string v = text::to_lower(text::trim(*p.assistant_listen_mode));
    if (!db::parse_listen_mode(v)) return fail("Unknown listen mode");
    put<&db::Settings::assistant_listen_mode>(changes, v);
  }
  if (p.assistant_idle_unload_s) {
    auto v = db::check_idle_unload(*p.assistant_idle_unload_s);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::assistant_idle_unload_s>(changes, *v);
  }
  if (p.assistant_lean) put<&db::Settings::assistant_lean>(changes, *p.assistant_lean);
  if (p.assistant_effort) {
    auto v = db::normalize_voice_effort(*p.assistant_effort);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::assistant_effort>(changes, *v);
  }
  if (p.assistant_ack) {
    auto v = db::normalize_ack_mode(*p.assistant_ack);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::assistant_ack>(changes, *v);
  }
  if (p.assistant_follow_s) {
    auto v = db::check_follow_window(*p.assistant_follow_s);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::assistant_follow_s>(changes, *v);
  }
  if (p.assistant_speak_progress)
    put<&db::Settings::assistant_speak_progress>(changes, *p.assistant_speak_progress);
  if (p.auto_new_chat) put<&db::Settings::auto_new_chat>(changes, *p.auto_new_chat);
  if (p.goal_verifier_model) {
    auto v = trimmed_or_none(*p.goal_verifier_model);
    if (!v) return fail("goalVerifierModel must not be blank");
    put<&db::Settings::goal_verifier_model>(changes, *v);
  }
  if (p.goal_default_cost_usd) {
    auto v = db::check_goal_spend_limit(*p.goal_default_cost_usd);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::goal_default_cost_usd>(changes, *v);
  }
  if (p.goal_default_max_turns) {
    auto v = db::check_goal_max_turns(*p.goal_default_max_turns);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::goal_default_max_turns>(changes, *v);
  }
  if (p.goal_default_wall_minutes) {
    auto v = db::check_goal_wall_minutes(*p.goal_default_wall_minutes);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::goal_default_wall_minutes>(changes, *v);
  }
  if (p.goal_on_message) {
    if (!one_of(*p.goal_on_message, {"pause", "yield"})) return fail("goalOnMessage must be pause or yield");
    put<&db::Settings::goal_on_message>(changes, *p.goal_on_message);
  }
  if (p.auto_continue) put<&db::Settings::auto_continue>(changes, *p.auto_continue);
  if (p.auto_continue_max) {
    auto v = db::check_auto_continue_max(*p.auto_continue_max);
    if (!v) return std::unexpected(v.error());
    put<&db::Settings::auto_continue_max>(changes, *v);
  }
  return changes;
}

}  // namespace

Result<SettingsPatch> read_settings_patch(const Json& args) {
  SettingsPatch p;
  PatchReader r(args);
  r.read("browser", p.browser, command_arg_string);
  r.text("browser_path", p.browser_path);
  r.flag("telemetry_off", p.telemetry_off);
  r.text("notifications", p.notifications);
  r.flag("notify_preview", p.notify_preview);
  r.integer("memory_limit", p.memory_limit);
  r.flag("keep_awake", p.keep_awake);
  r.integer("memory_review", p.memory_review);
  r.flag("trace", p.trace);
  r.text("cache_ttl", p.cache_ttl);
  r.text("default_provider", p.default_provider);
  r.text("default_model", p.default_model);
  r.text("default_effort", p.default_effort);
  r.text("timezone", p.timezone);
  r.integer("mute_until", p.mute_until);
  r.text("coding_worktrees_dir", p.coding_worktrees_dir);
  r.text("coding_editor", p.coding_editor);
  r.text("coding_keep_when", p.coding_keep_when);
  r.integer("coding_cleanup_after_days", p.coding_cleanup_after_days);
  r.text("voice_engine", p.voice_engine);
  r.text("voice_model", p.voice_model);
  r.text("voice_language", p.voice_language);
  r.text("voice_endpoint_url", p.voice_endpoint_url);
  r.text("voice_endpoint_model", p.voice_endpoint_model);
  r.text("assistant_agent_id", p.assistant_agent_id);
  r.read("assistant_wake", p.assistant_wake, parse_command_args);
  r.text("assistant_hotkey", p.assistant_hotkey);
  r.text("assistant_stop_hotkey", p.assistant_stop_hotkey);
  r.flag("assistant_speak", p.assistant_speak);
  r.flag("assistant_speak_typed", p.assistant_speak_typed);
  r.flag("assistant_notch", p.assistant_notch);
  r.text("assistant_voice", p.assistant_voice);
  r.integer("assistant_speak_rate", p.assistant_speak_rate);
  r.text("assistant_listen_mode", p.assistant_listen_mode);
  r.integer("assistant_idle_unload_s", p.assistant_idle_unload_s);
  r.flag("assistant_lean", p.assistant_lean);
  r.text("assistant_effort", p.assistant_effort);
  r.text("assistant_ack", p.assistant_ack);
  r.integer("assistant_follow_s", p.assistant_follow_s);
  r.flag("assistant_speak_progress", p.assistant_speak_progress);
  r.flag("auto_new_chat", p.auto_new_chat);
  r.text("goal_verifier_model", p.goal_verifier_model);
  r.read("goal_default_cost_usd", p.goal_default_cost_usd, arg_opt_f64);
  r.integer("goal_default_max_turns", p.goal_default_max_turns);
  r.integer("goal_default_wall_minutes", p.goal_default_wall_minutes);
  r.text("goal_on_message", p.goal_on_message);
  r.flag("auto_continue", p.auto_continue);
  r.integer("auto_continue_max", p.auto_continue_max);
  if (!r.error().empty()) return fail(r.error());
  return p;
}

Result<db::Settings> apply_settings(const core::CorePtr& core, const SettingsPatch& patch) {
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
  (void)xfer::apply_keep_awake(*core);
  voice::sync_voice_assistant(core);
  voice::register_stop_hotkey(core);
  return saved;
}

Result<BlockingJob> get_settings_command(const CommandContext& ctx, const dispatch::Args&) {
  return BlockingJob([core = ctx.core]() -> CommandReply { return db::settings_reply_json(db::load_settings(*core)); });
}

Result<BlockingJob> set_settings_command(const CommandContext& ctx, const Json& args) {
  auto patch = read_settings_patch(args);
  if (!patch) return std::unexpected(patch.error());
  return BlockingJob([core = ctx.core, patch = std::move(*patch)]() -> CommandReply {
    return db::settings_reply_json(apply_settings(core, patch));
  });
}

}  // namespace pellakin::dispatch
