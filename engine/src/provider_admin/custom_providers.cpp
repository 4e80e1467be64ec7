#include "engine/src/provider_admin/custom_providers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/record/record_fields.hpp"
#include "base/process/program_text.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/field_checks.hpp"
#include "engine/src/mcp/held_port.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/providers/provider_secrets.hpp"
#include "engine/src/turn/endpoint/endpoint_request.hpp"

namespace pellakin::provider_admin {
namespace {

constexpr std::size_t max_env = 64;
constexpr std::size_t max_args = 64;

bool valid_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  if (providers::builtin_cli_kind(id)) return false;
  for (const auto& row : providers::builtin_acp_agents()) {
    if (row.id == id) return false;
  }
  return true;
}

bool valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool has_control_char(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = text::next_code_point(s, pos);
    if (cp < 32 || (cp >= 127 && cp <= 159)) return true;
  }
  return false;
}

// The values stand masked: the secrets stay in the store.
Json masked_env_json(const providers::CustomProvider& p) {
  Json env = Json::object();
  for (const auto& [name, value] : p.env) env[name] = providers::env_value_mask;
  return env;
}

using Provider = providers::CustomProvider;
constexpr record::Field<Provider> custom_provider_fields[] = {
    {"id", &Provider::id},           {"label", &Provider::label}, {"kind", &Provider::kind},
    {"command", &Provider::command}, {"args", &Provider::args},   {"env", &masked_env_json},
    {"baseUrl", &Provider::base_url}, {"model", &Provider::model},
};

std::shared_ptr<core::SecretStore> secret_store(core::Core& core) {
  auto store = core.vault.snapshot();
  if (!store) store = std::make_shared<core::UnavailableSecretStore>("no store chosen");
  return store;
}

// The env names of the stored row, or none when there is no row.
sqlite::Result<std::vector<std::string>> stored_env_names(sqlite::Database& db, std::string_view id) {
  auto st = db.query("SELECT env_json FROM custom_providers WHERE id = ?1", id);
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  std::vector<std::string> names;
  if (!*has || st->is_null(0)) return names;
  auto p = providers::custom_provider_from_columns("", "", "", std::nullopt, "[]", st->text(0), std::nullopt,
                                                   std::nullopt);
  for (const auto& [name, value] : p.env) {
    if (value == providers::env_secret_marker) names.push_back(name);
  }
  return names;
}

}  // namespace

Result<providers::CustomProvider> validate_custom_provider(const CustomProviderInput& in) {
  if (!valid_id(in.id)) return fail("Invalid provider id");
  auto label = agent::clean_optional_text(in.label);
  if (!label) return fail("Label is required");
  if (text::char_count(*label) > 60) return fail("Label is too long");
  std::map<std::string, std::string> env = in.env.value_or(std::map<std::string, std::string>());
  if (env.size() > max_env) return fail("Invalid env name");
  for (const auto& [name, value] : env) {
    if (!valid_env_name(name)) return fail("Invalid env name");
  }
  for (const auto& [name, value] : env) {
    if (value.find('\0') != std::string::npos) return fail("Invalid env value");
    auto ok = process::check_environment_text(fmt::format("env {}", name), name, value);
    if (!ok) return std::unexpected(ok.error());
  }
  std::vector<std::string> args = in.args.value_or(std::vector<std::string>());
  if (args.size() > max_args) return fail("Invalid arguments");
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return fail("Invalid arguments");
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto ok = process::check_argument_text(fmt::format("args[{}]", i), args[i]);
    if (!ok) return std::unexpected(ok.error());
  }
  auto model = agent::clean_optional_text(in.model);
  if (model) {
    auto ok = process::check_argument_text("model", *model);
    if (!ok) return std::unexpected(ok.error());
  }
  providers::CustomProvider p{in.id, *label, in.kind, std::nullopt, {}, std::move(env), std::nullopt, model};
  if (in.kind == "endpoint") {
    if (!in.base_url || !http::parse_http_url(*in.base_url)) return fail("Invalid base URL");
    std::string_view url = text::trim(*in.base_url);
    while (url.ends_with('/')) url.remove_suffix(1);
    p.base_url = std::string(url);
  } else if (in.kind == "acp") {
    std::string_view command = in.command ? text::trim(*in.command) : std::string_view();
    if (command.empty() || has_control_char(command)) return fail("Command is required");
    if (auto ok = process::check_program_total("The provider's", command, args, p.env); !ok)
      return std::unexpected(ok.error());
    p.command = std::string(command);
    p.args = std::move(args);
  } else {
    return failf("Unknown provider kind: {}", text::quoted_value(in.kind));
  }
  return p;
}

Json custom_provider_json(const providers::CustomProvider& p) {
  return record::to_json<providers::CustomProvider>(p, custom_provider_fields);
}

sqlite::Result<std::vector<providers::CustomProvider>> load_custom_providers(sqlite::Database& db) {
  auto st = db.query(
      "SELECT id, label, kind, command, args_json, env_json, base_url, model FROM custom_providers ORDER BY rowid");
  if (!st) return std::unexpected(st.error());
  std::vector<providers::CustomProvider> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    out.push_back(providers::custom_provider_from_columns(st->text(0), st->text(1), st->text(2), st->opt_text(3),
                                                          st->text(4), st->text(5), st->opt_text(6),
                                                          st->opt_text(7)));
  }
  return out;
}

sqlite::Result<int> forget_provider_models(sqlite::Database& db, std::string_view provider) {
  auto r = db.execute("DELETE FROM provider_models WHERE provider = ?1", provider);
  if (!r) return std::unexpected(r.error());
  return static_cast<int>(*r);
}

Result<Json> save_custom_provider(core::Core& core, const CustomProviderInput& input) {
  auto checked = validate_custom_provider(input);
  if (!checked) return std::unexpected(checked.error());
  providers::CustomProvider p = std::move(*checked);

  auto before = core.with_db([&](sqlite::Database& db) { return stored_env_names(db, p.id); });
  if (!before) return fail("Could not save the provider");
  auto kept = [&](const std::string& name) { return std::find(before->begin(), before->end(), name) != before->end(); };

  // The values go to the store first: a row never names a secret the store does not hold.
  // A masked value (the form a reply showed) keeps the value stored before under that name.
  auto store = secret_store(core);
  // A store that cannot answer (no Secret Service) fails its writes with a read error: say why.
  const bool storing = std::ranges::any_of(p.env, [](const auto& e) { return e.second != providers::env_value_mask; });
  if (storing && !store->status().available)
    return fail("Could not keep the provider's environment in the keychain: No keychain available");
  Json stored_env = Json::object();
  for (const auto& [name, value] : p.env) {
    if (value == providers::env_value_mask) {
      if (!kept(name)) return fail("Invalid env value");
    } else if (auto set = store->set(providers::env_secret_name(p.id, name), value); !set) {
      return failf("Could not keep the provider's environment in the keychain: {}", set.error());
    }
    stored_env[name] = providers::env_secret_marker;
  }

  Json args = p.args;
  auto saved = core.with_db([&](sqlite::Database& db) {
    return db.execute(
        "INSERT INTO custom_providers (id, label, kind, command, args_json, env_json, base_url, model, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET label = excluded.label, "
        "kind = excluded.kind, command = excluded.command, args_json = excluded.args_json, "
        "env_json = excluded.env_json, base_url = excluded.base_url, model = excluded.model",
        p.id, p.label, p.kind, p.command, json::write(args), json::write(stored_env), p.base_url, p.model,
        now_unix_ms());
  });
  if (!saved) return fail("Could not save the provider");
  for (const auto& name : *before) {
    if (!p.env.contains(name)) (void)store->remove(providers::env_secret_name(p.id, name));
  }
  core.with_db([&](sqlite::Database& db) { (void)forget_provider_models(db, p.id); });
  Json reply = custom_provider_json(p);
  if (p.base_url)
    if (auto held = mcp::own_server_saved(core, *p.base_url)) reply["notice"] = *held;
  return reply;
}

Result<Json> list_custom_providers(core::Core& core) {
  auto list = core.with_db([](sqlite::Database& db) { return load_custom_providers(db); });
  if (!list) return fail("Could not read the providers");
  Json out = Json::array();
  for (const auto& p : *list) out.push_back(custom_provider_json(p));
  return out;
}

Status delete_custom_provider(core::Core& core, const std::string& id) {
  std::vector<std::string> secrets;
  auto done = core.with_db([&](sqlite::Database& db) -> Status {
    auto users = db.query_value<int64_t>("SELECT COUNT(*) FROM agents WHERE provider = ?1", id);
    if (!users) return fail(users.error().message);
    if (users->value_or(0) > 0) return fail("Provider is in use");
    auto names = stored_env_names(db, id);
    if (!names) return fail(names.error().message);
    secrets = std::move(*names);
    if (auto r = db.execute("DELETE FROM custom_providers WHERE id = ?1", id); !r) return fail(r.error().message);
    if (auto r = forget_provider_models(db, id); !r) return fail(r.error().message);
    if (auto r = db.execute("UPDATE settings SET value = '' WHERE key = 'defaultProvider' AND value = ?1", id); !r) {
      return fail(r.error().message);
    }
    return {};
  });
  if (!done) return done;
  auto store = secret_store(core);
  for (const auto& name : secrets) (void)store->remove(providers::env_secret_name(id, name));
  return {};
}

}  // namespace pellakin::provider_admin
