#include "engine/src/settings/settings_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/platform_commands/keep_awake.hpp"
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

// What the write checks ask of the running engine.
db::SettingLookups lookups_of(core::Core& core) {
  return {
      .provider_known = [&core](const std::string& name) { return run::get_provider_spec(core, name).has_value(); },
      .agent_exists =
          [&core](const std::string& id) {
            return core.with_db([&](sqlite::Database& db) {
              auto found = db.query_value<int64_t>("SELECT 1 FROM agents WHERE id = ?1", id);
              return found && found->has_value();
            });
          },
      .voice_name = [&core](const std::string& given) -> Result<std::optional<std::string>> {
        auto v = voice::check_voice_name(given, core);
        if (!v) return std::unexpected(v.error());
        if (v->kind == voice::VoiceNameCheck::Kind::name) return std::optional<std::string>(v->name);
        return std::optional<std::string>();
      },
  };
}

// The given value of a setting, read by its kind.
db::GivenSetting given_of(const dispatch::Args& a, const db::SettingField& f) {
  auto some = [](auto v) -> db::GivenSetting {
    if (!v) return std::nullopt;
    using V = typename decltype(v)::value_type;
    return db::GivenSetting(std::in_place, std::in_place_type<V>, std::move(*v));
  };
  switch (arg_type_of(f.field.kind)) {
    case ArgType::flag: return some(a.opt_flag(f.param));
    case ArgType::i64: return some(a.opt_i64(f.param));
    case ArgType::f64: return some(a.opt_f64(f.param));
    case ArgType::texts: return some(a.opt_texts(f.param));
    default: return some(a.opt_text(f.param));
  }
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

// Walks the given values in the order of the arguments; the first failure is the answer.
Result<Changes> check_patch(core::Core& core, const dispatch::Args& a) {
  Changes changes;
  const db::SettingLookups lookups = lookups_of(core);
  for (const db::SettingField* f : patched_settings()) {
    const db::GivenSetting given = given_of(a, *f);
    db::SettingWrite write{given, lookups, changes.staged};
    if (auto ok = db::check_setting(*f, write); !ok) return std::unexpected(ok.error());
    if (write.put) changes.given.push_back(&f->field);
  }
  return changes;
}

}  // namespace

std::span<const dispatch::ArgSpec> set_settings_args() {
  static const std::vector<dispatch::ArgSpec> args = [] {
    std::vector<dispatch::ArgSpec> out;
    for (const db::SettingField* f : patched_settings()) {
      auto need = f->required ? dispatch::ArgNeed::required : dispatch::ArgNeed::optional;
      auto use = f->system_text ? dispatch::TextUse::system : dispatch::TextUse::stored;
      out.emplace_back(f->param, arg_type_of(f->field.kind), use, need);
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
