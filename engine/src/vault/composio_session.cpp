#include "engine/src/vault/composio_session.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/vault/composio_catalogue.hpp"
#include "engine/src/vault/composio_client.hpp"

namespace pellakin::vault {
namespace {

bool read_opt_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_text_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

bool read_tool_rows(const Json& v, std::vector<AgentToolRow>& out) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_object()) return false;
    AgentToolRow row;
    for (auto [name, field] : {std::pair{"slug", &row.slug}, {"toolkit", &row.toolkit}, {"mode", &row.mode}}) {
      auto m = e.find(name);
      if (m == e.end()) continue;
      if (!m->is_string()) return false;
      *field = m->get<std::string>();
    }
    out.push_back(std::move(row));
  }
  return true;
}

bool read_config_member(std::size_t index, const Json& v, AgentConfig& c) {
  switch (index) {
    case 0: return read_tool_rows(v, c.tools);
    case 1: return read_text_list(v, c.allow_reads);
    case 2: return read_opt_text(v, c.session_id);
    case 3: return read_opt_text(v, c.mcp_url);
    case 4:
      if (!v.is_string()) return false;
      c.session_for = v.get<std::string>();
      return true;
    case 5:
      if (v.is_null()) return true;
      if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) return false;
      c.config_version = v.get<int64_t>();
      return true;
    default: return read_opt_text(v, c.error);
  }
}

constexpr std::string_view config_member_names[] = {"tools",      "allowReads",    "sessionId", "mcpUrl",
                                                     "sessionFor", "configVersion", "error"};

std::optional<int64_t> config_version_of(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto v = reply.find("config_version");
  if (v == reply.end() || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX) return std::nullopt;
  return v->get<int64_t>();
}

Json enable_false() { return Json{{"enable", false}}; }

}  // namespace

std::string composio_agent_key(std::string_view agent_id) { return "composio.agent." + std::string(agent_id); }

AgentConfig parse_agent_config(std::string_view text) {
  auto parsed = json::parse(text);  // the strict reader: a repeated member is an error
  if (!parsed) return {};
  AgentConfig c;
  if (parsed->is_array()) {
    if (parsed->size() != 7) return {};
    for (std::size_t i = 0; i < 7; ++i) {
      if (!read_config_member(i, (*parsed)[i], c)) return {};
    }
    return c;
  }
  if (!parsed->is_object()) return {};
  for (std::size_t i = 0; i < 7; ++i) {
    auto m = parsed->find(std::string(config_member_names[i]));
    if (m != parsed->end() && !read_config_member(i, *m, c)) return {};
  }
  return c;
}

Json agent_tool_rows_json(const std::vector<AgentToolRow>& tools) {
  static constexpr record::Field<AgentToolRow> fields[] = {
      {"slug", &AgentToolRow::slug}, {"toolkit", &AgentToolRow::toolkit}, {"mode", &AgentToolRow::mode},
  };
  Json list = Json::array();
  for (const auto& t : tools) list.push_back(record::to_json<AgentToolRow>(t, fields));
  return list;
}

std::string agent_config_json(const AgentConfig& c) {
  static constexpr record::Field<AgentConfig> fields[] = {
      {"tools", [](const AgentConfig& config) { return agent_tool_rows_json(config.tools); }},
      {"allowReads", &AgentConfig::allow_reads}, {"sessionId", &AgentConfig::session_id},
      {"mcpUrl", &AgentConfig::mcp_url}, {"sessionFor", &AgentConfig::session_for},
      {"configVersion", &AgentConfig::config_version}, {"error", &AgentConfig::error},
  };
  return json::write(record::to_json<AgentConfig>(c, fields));
}

AgentConfig composio_agent_session(core::Core& core, const std::string& agent_id) {
  auto stored = read_setting_locked(core, composio_agent_key(agent_id));
  return stored ? parse_agent_config(*stored) : AgentConfig{};
}

Status save_composio_session(core::Core& core, const std::string& agent_id, const AgentConfig& config) {
  std::string key = composio_agent_key(agent_id);
  if (!config.tools.empty()) return put_setting_locked(core, key, agent_config_json(config));
  return core.with_db([&](sqlite::Database& db) -> Status {
    auto gone = db::delete_setting(db, key);
    if (!gone) return fail(db::sql_error_text(gone.error()));
    return {};
  });
}

std::string tools_signature(const std::vector<AgentToolRow>& tools) {
  std::vector<std::string> slugs;
  for (const auto& t : tools) slugs.push_back(t.slug);
  std::sort(slugs.begin(), slugs.end());
  slugs.erase(std::unique(slugs.begin(), slugs.end()), slugs.end());
  std::string out;
  for (const auto& s : slugs) out += (out.empty() ? "" : ",") + s;
  return out;
}

bool session_is_current(const AgentConfig& c) {
  return !c.tools.empty() && c.session_id && c.mcp_url && c.session_for == tools_signature(c.tools) && !c.error;
}

rt::Task<Status> composio_session(std::shared_ptr<core::Core> core, std::string key, AgentConfig& config) {
  auto user = composio_user_id(*core);
  if (!user) co_return std::unexpected(user.error());
  std::map<std::string, std::vector<std::string>> by_toolkit;
  Json preload = Json::array();
  for (const auto& t : config.tools) {
    by_toolkit[t.toolkit].push_back(t.slug);
    preload.push_back(t.slug);
  }
  Json kits = Json::array();
  Json tools = Json::object();
  for (const auto& [kit, slugs] : by_toolkit) {
    kits.push_back(kit);
    tools[kit] = Json{{"enable", slugs}};
  }
  // Members in byte order of their names.
  Json request = Json::object();
  request["manage_connections"] = enable_false();
  request["preload"] = Json{{"tools", std::move(preload)}};
  request["toolkits"] = Json{{"enable", std::move(kits)}};
  request["tools"] = std::move(tools);
  request["user_id"] = *user;
  request["workbench"] = enable_false();
  auto created_task = composio_request(core, key, "POST", "/tool_router/session", std::move(request));
  auto created = co_await std::move(created_task);
  if (!created) co_return std::unexpected(created.error());
  auto id = json_pointer_text(*created, "/session_id");
  if (!id || !valid_composio_slug(*id)) co_return fail("Composio sent an unreadable session");
  Json settings = Json::object();
  settings["execute"] = Json{{"enable_multi_execute", false}};
  settings["manage_connections"] = enable_false();
  settings["search"] = enable_false();
  settings["workbench"] = enable_false();
  auto patched_task = composio_request(core, key, "PATCH", "/tool_router/session/" + *id, std::move(settings));
  auto patched = co_await std::move(patched_task);
  if (!patched) co_return std::unexpected(patched.error());
  const Json& source = patched->is_object() && patched->contains("mcp") ? *patched : *created;
  auto url = https_url_or_none(json_pointer_text(source, "/mcp/url"));
  if (!url) co_return fail("Composio sent no MCP URL");
  if (auto previous = config.session_id) {
    auto dropped_task = composio_curl(core, key, "DELETE", "/tool_router/session/" + *previous, std::nullopt);
    auto dropped = co_await std::move(dropped_task);
    (void)dropped;  // the old session's fate does not matter once the new one is ready
  }
  config.session_id = *id;
  config.mcp_url = *url;
  config.session_for = tools_signature(config.tools);
  config.config_version = config_version_of(source);
  config.error.reset();
  co_return Status{};
}

}  // namespace pellakin::vault
