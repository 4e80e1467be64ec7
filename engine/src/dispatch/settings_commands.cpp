#include "engine/src/dispatch/settings_commands.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "engine/src/dispatch/assistant_follow.hpp"
#include "engine/src/dispatch/voice_name.hpp"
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

using Change = std::function<void(db::Settings&)>;

// Walks the given values in the fixed order of the checks; the first failure is the answer.
Result<std::vector<Change>> check_patch(core::Core& core, const SettingsPatch& p) {
  std::vector<Change> changes;
  auto set = [&](Change c) { changes.push_back(std::move(c)); };

  if (!one_of(p.browser, {"none", "vorn"})) return fail("unknown browser backend");
  set([v = p.browser](db::Settings& s) { s.browser = v; });

  std::optional<std::string> browser_path = p.browser_path ? trimmed_or_none(*p.browser_path) : std::nullopt;
  if (browser_path)
    if (auto ok = check_browser_path(*browser_path); !ok) return std::unexpected(ok.error());
  set([v = browser_path](db::Settings& s) { s.browser_path = v; });

  if (p.telemetry_off) set([v = *p.telemetry_off](db::Settings& s) { s.telemetry_off = v; });
  if (p.notifications) {
    if (!one_of(*p.notifications, {"all", "errors", "off"}))
      return failf("Unknown notification level: {}", *p.notifications);
    set([v = *p.notifications](db::Settings& s) { s.notifications = v; });
  }
  if (p.notify_preview) set([v = *p.notify_preview](db::Settings& s) { s.notify_preview = v; });
  if (p.memory_limit) {
    int64_t v = *p.memory_limit;
    if (v != 64 && v != 128 && v != 256 && v != 512) return failf("Invalid memory limit: {}", v);
    set([v](db::Settings& s) { s.memory_limit = v; });
  }
  if (p.keep_awake) set([v = *p.keep_awake](db::Settings& s) { s.keep_awake = v; });
  if (p.memory_review) {
    int64_t v = *p.memory_review;
    if (v != 0 && v != 10 && v != 20 && v != 40) return failf("Invalid memory review: {}", v);
    set([v](db::Settings& s) { s.memory_review = v; });
  }
  if (p.trace) set([v = *p.trace](db::Settings& s) { s.trace = v; });
  if (p.cache_ttl) {
    if (!one_of(*p.cache_ttl, {"auto", "1h", "5m", "inherit"})) return failf("Unknown cache TTL: {}", *p.cache_ttl);
    set([v = *p.cache_ttl](db::Settings& s) { s.cache_ttl = v; });
  }
  if (p.default_provider) {
    auto v = trimmed_or_none(*p.default_provider);
    if (v && !run::get_provider_spec(core, *v)) return fail("Unknown provider");
    set([v](db::Settings& s) { s.default_provider = v; });
  }
  if (p.default_model) {
    std::optional<std::string> v;
    if (!text::trim(*p.default_model).empty()) {
      if (auto ok = check_model_name(*p.default_model); !ok) return std::unexpected(ok.error());
      v = rt::redact_secrets(*p.default_model);
    }
    set([v](db::Settings& s) { s.default_model = v; });
  }
  if (p.default_effort) {
    auto v = validate_effort(*p.default_effort);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.default_effort = v; });
  }
  if (p.timezone) {
    auto v = trimmed_or_none(*p.timezone);
    if (v && !is_time_zone_name(*v)) return fail("Invalid time zone");
    set([v](db::Settings& s) { s.timezone = v; });
  }
  if (p.mute_until) {
    std::optional<int64_t> v = *p.mute_until > 0 ? p.mute_until : std::nullopt;
    set([v](db::Settings& s) { s.mute_until = v; });
  }
  if (p.coding_worktrees_dir) {
    std::optional<std::string> v = trimmed_or_none(*p.coding_worktrees_dir);
    if (v) {
      auto dir = check_worktrees_dir(*v);
      if (!dir) return std::unexpected(dir.error());
      v = *dir;
    }
    set([v](db::Settings& s) { s.coding_worktrees_dir = v; });
  }
  if (p.coding_editor) {
    auto v = trimmed_or_none(*p.coding_editor);
    if (v && !one_of(*v, {"code", "cursor", "windsurf", "zed", "subl", "idea", "webstorm", "pycharm", "fleet",
                          "finder"}))
      return fail("Unknown editor");
    set([v](db::Settings& s) { s.coding_editor = v; });
  }
  if (p.coding_keep_when) {
    if (!one_of(*p.coding_keep_when, {"uncommitted", "any", "tracked"})) return fail("Invalid cleanup rule");
    set([v = *p.coding_keep_when](db::Settings& s) { s.coding_keep_when = v; });
  }
  if (p.coding_cleanup_after_days) {
    int64_t d = *p.coding_cleanup_after_days;
    if (d < 0 || d > 3650) return fail("Invalid cleanup days");
    std::optional<int64_t> v = d == 0 ? std::nullopt : std::optional<int64_t>(d);
    set([v](db::Settings& s) { s.coding_cleanup_after_days = v; });
  }
  if (p.voice_engine) {
    if (!one_of(*p.voice_engine, {"off", "whisper-cli", "parakeet", "endpoint"})) return fail("Unknown voice engine");
    set([v = *p.voice_engine](db::Settings& s) { s.voice_engine = v; });
  }
  if (p.voice_model) {
    if (!db::is_voice_model(*p.voice_model)) return fail("Unknown voice model");
    set([v = *p.voice_model](db::Settings& s) { s.voice_model = v; });
  }
  if (p.voice_language) {
    if (!db::is_voice_language(*p.voice_language)) return fail("Invalid voice language");
    set([v = *p.voice_language](db::Settings& s) { s.voice_language = v; });
  }
  if (p.voice_endpoint_url) {
    auto v = db::check_voice_endpoint(*p.voice_endpoint_url);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.voice_endpoint_url = v; });
  }
  if (p.voice_endpoint_model) {
    auto v = db::normalize_endpoint_model(*p.voice_endpoint_model);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.voice_endpoint_model = v; });
  }
  if (p.assistant_agent_id) {
    auto v = trimmed_or_none(*p.assistant_agent_id);
    if (v && !agent_exists(core, *v)) return fail("agent not found");
    set([v](db::Settings& s) { s.assistant_agent_id = v; });
  }
  if (p.assistant_wake) {
    auto v = db::normalize_wake_names(*p.assistant_wake);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.assistant_wake = v; });
  }
  if (p.assistant_hotkey) {
    auto v = db::normalize_hotkey(*p.assistant_hotkey);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.assistant_hotkey = v; });
  }
  if (p.assistant_stop_hotkey) {
    auto v = db::normalize_hotkey(*p.assistant_stop_hotkey);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.assistant_stop_hotkey = v; });
  }
  if (p.assistant_voice) {
    auto v = check_voice_name(p.assistant_voice, core);
    if (!v) return std::unexpected(v.error());
    std::optional<std::string> voice;
    if (v->kind == VoiceNameCheck::Kind::name) voice = v->name;
    set([voice](db::Settings& s) { s.assistant_voice = voice; });
  }
  if (p.assistant_speak) set([v = *p.assistant_speak](db::Settings& s) { s.assistant_speak = v; });
  if (p.assistant_speak_typed) set([v = *p.assistant_speak_typed](db::Settings& s) { s.assistant_speak_typed = v; });
  if (p.assistant_notch) set([v = *p.assistant_notch](db::Settings& s) { s.assistant_notch = v; });
  if (p.assistant_speak_rate) {
    auto v = db::check_speech_rate(*p.assistant_speak_rate);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.assistant_speak_rate = v; });
  }
  if (p.assistant_listen_mode) {
    std::string v = text::to_lower(text::trim(*p.assistant_listen_mode));
    if (!db::parse_listen_mode(v)) return fail("Unknown listen mode");
    set([v](db::Settings& s) { s.assistant_listen_mode = v; });
  }
  if (p.assistant_idle_unload_s) {
    auto v = db::check_idle_unload(*p.assistant_idle_unload_s);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.assistant_idle_unload_s = v; });
  }
  if (p.assistant_lean) set([v = *p.assistant_lean](db::Settings& s) { s.assistant_lean = v; });
  if (p.assistant_effort) {
    auto v = db::normalize_voice_effort(*p.assistant_effort);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.assistant_effort = v; });
  }
  if (p.assistant_ack) {
    auto v = db::normalize_ack_mode(*p.assistant_ack);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.assistant_ack = v; });
  }
  if (p.assistant_follow_s) {
    auto v = db::check_follow_window(*p.assistant_follow_s);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.assistant_follow_s = v; });
  }
  if (p.assistant_speak_progress)
    set([v = *p.assistant_speak_progress](db::Settings& s) { s.assistant_speak_progress = v; });
  if (p.auto_new_chat) set([v = *p.auto_new_chat](db::Settings& s) { s.auto_new_chat = v; });
  if (p.goal_verifier_model) {
    auto v = trimmed_or_none(*p.goal_verifier_model);
    if (!v) return fail("goalVerifierModel must not be blank");
    set([v = *v](db::Settings& s) { s.goal_verifier_model = v; });
  }
  if (p.goal_default_cost_usd) {
    auto v = db::check_goal_spend_limit(*p.goal_default_cost_usd);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.goal_default_cost_usd = v; });
  }
  if (p.goal_default_max_turns) {
    auto v = db::check_goal_max_turns(*p.goal_default_max_turns);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.goal_default_max_turns = v; });
  }
  if (p.goal_default_wall_minutes) {
    auto v = db::check_goal_wall_minutes(*p.goal_default_wall_minutes);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.goal_default_wall_minutes = v; });
  }
  if (p.goal_on_message) {
    if (!one_of(*p.goal_on_message, {"pause", "yield"})) return fail("goalOnMessage must be pause or yield");
    set([v = *p.goal_on_message](db::Settings& s) { s.goal_on_message = v; });
  }
  if (p.auto_continue) set([v = *p.auto_continue](db::Settings& s) { s.auto_continue = v; });
  if (p.auto_continue_max) {
    auto v = db::check_auto_continue_max(*p.auto_continue_max);
    if (!v) return std::unexpected(v.error());
    set([v = *v](db::Settings& s) { s.auto_continue_max = v; });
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
    for (const auto& change : *changes) change(next);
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
  sync_voice_assistant(core);
  register_stop_hotkey(core);
  return saved;
}

Result<BlockingJob> get_settings_command(const CommandContext& ctx, const Json&) {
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
