#include "engine/src/providers/model_cache.hpp"

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/record/record_fields.hpp"

namespace pellakin::providers {
namespace {

Result<std::optional<std::string>> opt_text(const Json& v, const char* key) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return failf("{} for `{}`", json::invalid_type(v, "a string"), key);
}
Result<std::string> req_text(const Json& v, const char* key) {
  if (v.is_string()) return v.get<std::string>();
  return failf("{} for `{}`", json::invalid_type(v, "a string"), key);
}
Result<bool> req_bool(const Json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>();
  return failf("{} for `{}`", json::invalid_type(v, "a boolean"), key);
}
Result<std::vector<std::string>> req_list(const Json& v, const char* key) {
  if (!v.is_array()) return failf("{} for `{}`", json::invalid_type(v, "a sequence"), key);
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return failf("{} for `{}`", json::invalid_type(e, "a string"), key);
    out.push_back(e.get<std::string>());
  }
  return out;
}
Result<std::optional<uint64_t>> opt_u64(const Json& v, const char* key) {
  if (v.is_null()) return std::optional<uint64_t>();
  if (v.is_number_unsigned()) return std::optional<uint64_t>(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return std::optional<uint64_t>(static_cast<uint64_t>(v.get<int64_t>()));
  return failf("{} for `{}`", json::invalid_type(v, "u64"), key);
}

constexpr const char* option_keys[] = {"id",      "name",          "description", "isDefault",    "hidden",
                                       "efforts", "defaultEffort", "fastTier",    "contextWindow"};

Status set_field(ModelOption& o, std::size_t i, const Json& v) {
  const char* key = option_keys[i];
  switch (i) {
    case 0: { auto r = req_text(v, key); if (!r) return std::unexpected(r.error()); o.id = *r; break; }
    case 1: { auto r = req_text(v, key); if (!r) return std::unexpected(r.error()); o.name = *r; break; }
    case 2: { auto r = opt_text(v, key); if (!r) return std::unexpected(r.error()); o.description = *r; break; }
    case 3: { auto r = req_bool(v, key); if (!r) return std::unexpected(r.error()); o.is_default = *r; break; }
    case 4: { auto r = req_bool(v, key); if (!r) return std::unexpected(r.error()); o.hidden = *r; break; }
    case 5: { auto r = req_list(v, key); if (!r) return std::unexpected(r.error()); o.efforts = *r; break; }
    case 6: { auto r = opt_text(v, key); if (!r) return std::unexpected(r.error()); o.default_effort = *r; break; }
    case 7: { auto r = opt_text(v, key); if (!r) return std::unexpected(r.error()); o.fast_tier = *r; break; }
    default: { auto r = opt_u64(v, key); if (!r) return std::unexpected(r.error()); o.context_window = *r; break; }
  }
  return {};
}

Json context_window_json(const ModelOption& o) { return o.context_window ? Json(*o.context_window) : Json(nullptr); }

constexpr record::Field<ModelOption> model_option_fields[] = {
    {"id", &ModelOption::id},                 {"name", &ModelOption::name},
    {"description", &ModelOption::description}, {"isDefault", &ModelOption::is_default},
    {"hidden", &ModelOption::hidden},         {"efforts", &ModelOption::efforts},
    {"defaultEffort", &ModelOption::default_effort}, {"fastTier", &ModelOption::fast_tier},
    {"contextWindow", &context_window_json},
};

Json listed_option_json(const Listed& l) { return write_model_option(l.option); }

constexpr record::Field<Listed> listed_fields[] = {{"option", &listed_option_json}, {"resolved", &Listed::resolved}};

}  // namespace

Json write_model_option(const ModelOption& o) { return record::to_json<ModelOption>(o, model_option_fields); }

Result<ModelOption> read_model_option(const Json& v) {
  ModelOption o;
  if (v.is_array()) {
    if (v.size() != 9) return failf("invalid length {}, expected struct ModelOption with 9 elements", v.size());
    for (std::size_t i = 0; i < 9; ++i) {
      if (auto s = set_field(o, i, v[i]); !s) return std::unexpected(s.error());
    }
    return o;
  }
  if (!v.is_object()) return fail(json::invalid_type(v, "struct ModelOption"));
  bool seen[9] = {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < 9; ++i) {
      if (it.key() != option_keys[i]) continue;
      if (auto s = set_field(o, i, it.value()); !s) return std::unexpected(s.error());
      seen[i] = true;
    }
  }
  for (std::size_t i : {0u, 1u, 3u, 4u, 5u}) {
    if (!seen[i]) return failf("missing field `{}`", option_keys[i]);
  }
  return o;
}

std::string write_listed_json(const std::vector<Listed>& list) {
  Json arr = Json::array();
  for (const auto& l : list) arr.push_back(record::to_json<Listed>(l, listed_fields));
  return json::write(arr);
}

Result<std::vector<Listed>> read_listed_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array()) return fail(json::invalid_type(*v, "a sequence"));
  std::vector<Listed> out;
  for (const auto& e : *v) {
    Listed l;
    const Json* option = nullptr;
    const Json* resolved = nullptr;
    if (e.is_array()) {
      if (e.size() != 2) return failf("invalid length {}, expected struct Listed with 2 elements", e.size());
      option = &e[0];
      resolved = &e[1];
    } else if (e.is_object()) {
      auto o = e.find("option");
      if (o == e.end()) return fail("missing field `option`");
      option = &*o;
      auto r = e.find("resolved");
      if (r != e.end()) resolved = &*r;
    } else {
      return fail(json::invalid_type(e, "struct Listed"));
    }
    auto opt = read_model_option(*option);
    if (!opt) return std::unexpected(opt.error());
    l.option = std::move(*opt);
    if (resolved) {
      auto r = opt_text(*resolved, "resolved");
      if (!r) return std::unexpected(r.error());
      l.resolved = *r;
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::optional<std::pair<std::vector<Listed>, int64_t>> read_provider_models_cache(sqlite::Database& db,
                                                                                  std::string_view provider) {
  auto st = db.query("SELECT models_json, fetched_at FROM provider_models WHERE provider = ?1", provider);
  if (!st) return std::nullopt;
  auto has = st->step();
  if (!has || !*has || st->is_null(0) || st->is_null(1)) return std::nullopt;
  auto list = read_listed_json(st->text(0));
  if (!list) return std::nullopt;
  return std::pair{std::move(*list), st->int64(1)};
}

Result<int64_t> write_provider_models_cache(sqlite::Database& db, std::string_view provider,
                                            const std::vector<Listed>& list) {
  int64_t fetched_at = now_unix_ms();
  auto r = db.execute(
      "INSERT INTO provider_models (provider, models_json, fetched_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(provider) DO UPDATE SET models_json = ?2, fetched_at = ?3",
      provider, write_listed_json(list), fetched_at);
  if (!r) return std::unexpected(r.error().message);
  return fetched_at;
}

bool is_valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && std::string_view("._:/[],=-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace pellakin::providers
