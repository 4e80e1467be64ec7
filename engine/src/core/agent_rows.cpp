#include "engine/src/core/agent_rows.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace pellakin::core {
namespace {

Result<std::optional<std::string>> optional_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::string> required_text(const Json& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

}  // namespace

Result<UsageLimitReturn> parse_usage_limit_return(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  UsageLimitReturn r;
  if (v->is_array()) {
    if (v->size() != 4) return failf("invalid length {}, expected struct UsageLimitReturn with 4 elements", v->size());
    auto provider = required_text((*v)[0]);
    if (!provider) return std::unexpected(provider.error());
    auto model = optional_text((*v)[1]);
    if (!model) return std::unexpected(model.error());
    auto effort = optional_text((*v)[2]);
    if (!effort) return std::unexpected(effort.error());
    auto cause = required_text((*v)[3]);
    if (!cause) return std::unexpected(cause.error());
    return UsageLimitReturn{*provider, *model, *effort, *cause};
  }
  if (!v->is_object()) return fail(json::invalid_type(*v, "struct UsageLimitReturn"));
  auto get = [&](const char* key) -> const Json* {
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
  };
  const Json* provider = get("provider");
  const Json* cause = get("cause");
  if (!provider) return fail("missing field `provider`");
  if (!cause) return fail("missing field `cause`");
  auto p = required_text(*provider);
  if (!p) return std::unexpected(p.error());
  r.provider = *p;
  for (auto [key, slot] : {std::pair{"model", &r.model}, std::pair{"effort", &r.effort}}) {
    if (const Json* j = get(key)) {
      auto t = optional_text(*j);
      if (!t) return std::unexpected(t.error());
      *slot = *t;
    }
  }
  auto c = required_text(*cause);
  if (!c) return std::unexpected(c.error());
  r.cause = *c;
  return r;
}

std::string write_usage_limit_return(const UsageLimitReturn& r) {
  Json o = Json::object();
  o["provider"] = r.provider;
  o["model"] = r.model ? Json(*r.model) : Json(nullptr);
  o["effort"] = r.effort ? Json(*r.effort) : Json(nullptr);
  o["cause"] = r.cause;
  return json::write(o);
}

AgentRow map_agent_row(const sqlite::Statement& row) {
  AgentRow a;
  a.id = row.text(0);
  a.name = row.text(1);
  a.provider = row.text(2);
  a.model = row.opt_text(3);
  a.effort = row.opt_text(4);
  a.context_window = row.int64(5);
  a.context_tokens = row.int64(6);
  a.status = row.text(7);
  a.notify = row.opt_text(8);
  a.created_at = row.int64(9);
  if (auto computer = json::parse(row.text(10)); computer && computer->is_object()) {
    auto it = computer->find("enabled");
    a.computer_enabled = it != computer->end() && it->is_boolean() && it->get<bool>();
  }
  if (auto text = row.opt_text(11)) {
    if (auto r = parse_usage_limit_return(*text)) a.usage_limit_return = std::move(*r);
  }
  return a;
}

sqlite::Result<std::vector<AgentRow>> list_agent_rows(sqlite::Database& db) {
  auto st = db.prepare(fmt::format("SELECT {} FROM agents ORDER BY created_at, rowid", AGENT_ROW_COLUMNS));
  if (!st) return std::unexpected(st.error());
  std::vector<AgentRow> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return out;
    out.push_back(map_agent_row(*st));
  }
}

sqlite::Result<std::optional<AgentRow>> load_agent(sqlite::Database& db, std::string_view id) {
  auto st = db.query(fmt::format("SELECT {} FROM agents WHERE id = ?1", AGENT_ROW_COLUMNS), id);
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<AgentRow>();
  return std::optional<AgentRow>(map_agent_row(*st));
}

}  // namespace pellakin::core
