#include "engine/src/mcp/servers.hpp"
#include "engine/src/mcp/composio_server.hpp"

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/core/random.hpp"
#include "base/process/program_text.hpp"
#include "base/sqlite/collect_rows.hpp"
#include "base/sqlite/column.hpp"
#include "base/sqlite/read_transaction.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::mcp {
namespace {

constexpr std::string_view kColumns =
    "id, name, kind, command, args_json, env_json, url, headers_json, tools, enabled_by_default, created_at, "
    "tool_modes_json";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A JSON text that is not of the expected shape reads as empty; the row still counts.
std::vector<std::string> read_list(const std::string& text) {
  std::vector<std::string> out;
  auto v = json::parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Leniently: one object of texts, a repeated member's last value winning; anything else is
// empty.
std::map<std::string, std::string> read_map(const std::string& text) {
  std::map<std::string, std::string> out;
  auto v = json::parse_lenient(text);
  if (!v || !v->is_object()) return out;
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) return {};
    out[k] = e.get<std::string>();
  }
  return out;
}

Json list_json(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Json map_json(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

Result<std::vector<McpServer>> collect(sqlite::Result<sqlite::Statement> st) {
  if (!st) return std::unexpected(st.error().message);
  return sqlite::collect_rows(*st, mcp_server_from_row);
}

bool no_line_breaks(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool valid_env_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '_') return false;
  }
  return true;
}

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return false;
  }
  return true;
}

// The keychain's account rule: 1 to 128 letters, digits, ".", "_" or "-".
bool valid_secret_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::shared_ptr<core::SecretStore> secret_store(core::Core& core) {
  return core.vault.with([](auto& store) { return store; });
}

bool store_available(core::SecretStore& store) { return store.status().available; }

bool valid_mode(std::string_view m, bool per_tool) { return m == "allow" || m == "ask" || (per_tool && m == "deny"); }

using record::stored_only;

// The strictly read columns; the JSON-text ones (args, env, headers, tool modes) are read leniently
// after them.
constexpr record::Field<McpServer> server_columns[] = {
    {stored_only, &McpServer::id, 0},   {stored_only, &McpServer::name, 1},  {stored_only, &McpServer::kind, 2},
    {stored_only, &McpServer::command, 3}, {stored_only, &McpServer::url, 6}, {stored_only, &McpServer::tools, 8},
    {stored_only, &McpServer::enabled_by_default, 9}, {stored_only, &McpServer::created_at, 10},
};

Json server_env_json(const McpServer& s) { return map_json(s.env); }
Json server_headers_json(const McpServer& s) { return map_json(s.headers); }
Json server_tool_modes_json(const McpServer& s) { return map_json(s.tool_modes); }

constexpr record::Field<McpServer> mcp_server_fields[] = {
    {"id", &McpServer::id},                 {"name", &McpServer::name},
    {"kind", &McpServer::kind},             {"command", &McpServer::command},
    {"args", &McpServer::args},             {"env", &server_env_json},
    {"url", &McpServer::url},               {"headers", &server_headers_json},
    {"tools", &McpServer::tools},           {"enabledByDefault", &McpServer::enabled_by_default},
    {"createdAt", &McpServer::created_at},  {"toolModes", &server_tool_modes_json},
};

}  // namespace

sqlite::Result<McpServer> mcp_server_from_row(const sqlite::Statement& st) {
  McpServer s;
  if (auto read = record::read_row<McpServer>(st, s, server_columns); !read) return std::unexpected(read.error());
  s.args = read_list(st.text(4));
  s.env = read_map(st.text(5));
  s.headers = read_map(st.text(7));
  s.tool_modes = read_map(st.text(11));
  return s;
}

bool valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return text::ascii_lower(name) != "pellakin";
}

bool accepts_http_address(std::string_view text) {
  text = text::trim(text);
  std::string_view rest;
  if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.starts_with('/')) return false;
  for (char c : rest) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '#' || c == '@') return false;
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      std::string_view tail = authority.substr(colon + 1);
      bool digits = !tail.empty() && tail.find_first_not_of("0123456789") == std::string_view::npos;
      if (digits) {
        host = authority.substr(0, colon);
        port = tail;
      }
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (std::stoul(std::string(port)) > 65535) return false;
  }
  return true;
}

Result<std::optional<McpServer>> load_mcp_server(sqlite::Database& db, std::string_view id) {
  auto rows = collect(db.query(fmt::format("SELECT {} FROM mcp_servers WHERE id = ?1", kColumns), id));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<McpServer>();
  return std::optional<McpServer>(std::move(rows->front()));
}

Result<std::vector<McpServer>> load_mcp_servers_locked(sqlite::Database& db) {
  return collect(db.prepare(fmt::format("SELECT {} FROM mcp_servers ORDER BY name", kColumns)));
}

Result<std::vector<McpServer>> load_agent_mcp_servers_locked(sqlite::Database& db, std::string_view agent_id) {
  sqlite::ReadTransaction snapshot(db);  // the servers and the Composio session as of one moment
  auto servers = collect(db.query(
      fmt::format("SELECT {} FROM mcp_servers WHERE id IN (SELECT server_id FROM agent_mcp WHERE agent_id = ?1) "
                  "ORDER BY name",
                  kColumns),
      agent_id));
  if (!servers) return servers;
  // The agent's Composio session takes the place of a server of its own by that name.
  if (auto composio = composio_server_locked(db, agent_id)) {
    std::erase_if(*servers, [](const McpServer& s) { return text::ascii_lower(s.name) == "composio"; });
    servers->push_back(std::move(*composio));
  }
  return servers;
}

bool mcp_server_needs_ask(const McpServer& server) {
  // A mode this engine does not know (a row changed by hand) asks rather than allows.
  if (server.tools != "allow") return true;
  for (const auto& [tool, mode] : server.tool_modes) {
    if (mode != "allow" && mode != "deny") return true;
  }
  return false;
}

bool server_has_denied_tool(const McpServer& server) {
  for (const auto& [tool, mode] : server.tool_modes) {
    if (mode == "deny") return true;
  }
  return false;
}

Status check_server_program(const McpServer& server) {
  const std::string& command = server.command ? *server.command : std::string();
  if (auto ok = process::check_argument_text("The server's command", command); !ok) return ok;
  for (std::size_t i = 0; i < server.args.size(); ++i) {
    if (auto ok = process::check_argument_text(fmt::format("Argument {} of the server", i + 1), server.args[i]); !ok)
      return ok;
  }
  for (const auto& [name, value] : server.env) {
    auto field = fmt::format("The environment variable {}", text::quoted_value(name));
    if (auto ok = process::check_environment_text(field, name, value); !ok) return ok;
  }
  return process::check_program_total("The server's", command, server.args, server.env);
}

Result<McpServer> validate_mcp_server(sqlite::Database& db, const McpServerInput& input, core::SecretStore* store) {
  const std::string name(text::trim(input.name));
  if (!valid_server_name(name)) return fail("Invalid server name");
  if (text::ascii_lower(name) == "composio") return fail("Server name is taken");
  const auto no_map = std::map<std::string, std::string>();
  for (const auto* map : {&input.headers, &input.env}) {
    for (const auto& [k, v] : map->value_or(no_map)) {
      if (text::trim(v).starts_with("{{vault:")) return fail("Vault references are not supported here");
    }
  }
  // A change that leaves out `tools`, `env` or `headers` keeps what the server has.
  std::optional<McpServer> existing;
  if (input.id) {
    auto found = load_mcp_server(db, *input.id);
    if (!found) return std::unexpected(found.error());
    existing = std::move(*found);
  }
  std::string tools = input.tools.value_or(existing ? existing->tools : "allow");
  if (!valid_mode(tools, false)) return fail("Invalid tools mode");
  auto kept = [&](const std::optional<std::map<std::string, std::string>>& given,
                  const std::map<std::string, std::string> McpServer::*field) {
    if (given) return *given;
    std::map<std::string, std::string> out;
    if (existing)
      for (const auto& [k, v] : (*existing).*field) out[k] = std::string(masked_value);
    return out;
  };
  const auto env_in = kept(input.env, &McpServer::env);
  const auto headers_in = kept(input.headers, &McpServer::headers);

  McpServer s;
  s.name = name;
  s.kind = input.kind;
  s.tools = tools;
  if (input.kind == "http") {
    std::string url(text::trim(input.url.value_or("")));
    if (!accepts_http_address(url)) return fail("Invalid URL");
    s.headers = headers_in;
    for (const auto& [k, v] : s.headers) {
      if (!valid_header_name(k) || !no_line_breaks(v)) return fail("Invalid header");
      // Each run's MCP configuration carries every value: one no server takes is refused here.
      if (v.size() > max_header_value_bytes)
        return failf("The header {} is longer than a header value can be (at most {} bytes)", text::quoted_value(k),
                     max_header_value_bytes);
    }
    // Each as "Name: value" and its line end: many headers within the value limit make as large
    // a configuration as one long one.
    std::size_t total = 0;
    for (const auto& [k, v] : s.headers) total += k.size() + v.size() + 4;
    if (total > max_headers_bytes)
      return failf("The server's headers are longer than a request to it can carry (at most {} bytes together, "
                   "these are {})",
                   max_headers_bytes, total);
    s.url = url;
  } else if (input.kind == "stdio") {
    std::string command(text::trim(input.command.value_or("")));
    if (command.empty()) return fail("Command is required");
    // Headers that would be dropped unsaid would leave the owner thinking the server gets them
    // (a key among them, as often as not).
    if (input.headers && !input.headers->empty())
      return fail("A stdio server takes no headers; pass what it needs in its environment");
    s.env = env_in;
    for (const auto& [k, v] : s.env) {
      if (!valid_env_name(k) || !no_line_breaks(v)) return fail("Invalid environment variable");
    }
    s.command = command;
    s.args = input.args.value_or(std::vector<std::string>{});
    if (auto ok = check_server_program(s); !ok) return std::unexpected(std::move(ok.error()));
  } else {
    return fail("Invalid server kind");
  }
  if (input.tool_modes) {
    for (const auto& [tool, mode] : *input.tool_modes) {
      if (!valid_tool_name(tool)) return fail("Invalid tool name");
      if (!valid_mode(mode, true)) return fail("Invalid tools mode");
    }
  }

  auto taken = db.query_value<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE name = ?1 COLLATE NOCASE AND id IS NOT ?2)", name, input.id);
  if (!taken) return std::unexpected(taken.error().message);
  if (taken->value_or(0) != 0) return fail("Server name is taken");

  if (input.id) {
    if (!existing) return fail("Unknown MCP server");
    s.id = *input.id;
    s.created_at = existing->created_at;
    s.enabled_by_default = input.enabled_by_default.value_or(existing->enabled_by_default);
    s.tool_modes = input.tool_modes.value_or(existing->tool_modes);
  } else {
    // Four hexadecimal characters can repeat: a new id never takes over another server's row.
    for (int attempt = 0; attempt < 64 && s.id.empty(); ++attempt) {
      std::string id = text::ascii_lower(name) + "-" + uuid_v4().substr(0, 4);
      auto used = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM mcp_servers WHERE id = ?1)", id);
      if (!used) return std::unexpected(used.error().message);
      if (used->value_or(0) == 0) s.id = std::move(id);
    }
    if (s.id.empty()) return fail("Could not make a new server id; try again");
    s.created_at = now_unix_ms();
    s.enabled_by_default = input.enabled_by_default.value_or(false);
    s.tool_modes = input.tool_modes.value_or(no_map);
  }

  // Values: a masked one keeps the server's value; with a secret store the values go there and
  // the row keeps only the names.
  auto stored_env = s.env, stored_headers = s.headers;
  std::vector<std::pair<std::string, std::optional<std::string>>> secret_writes;
  auto settle = [&](std::map<std::string, std::string>& values, bool header) {
    const std::map<std::string, std::string>* before = nullptr;
    if (existing) before = header ? &existing->headers : &existing->env;
    for (auto& [key, value] : values) {
      std::string secret_name = server_secret_name(s.id, header, key);
      if (value == masked_value && before && before->contains(key)) {
        const std::string& old_value = before->at(key);
        if (!store) {
          value = old_value;
        } else {
          if (!old_value.empty()) secret_writes.emplace_back(secret_name, old_value);
          value.clear();
        }
        continue;
      }
      if (!store) continue;
      secret_writes.emplace_back(secret_name, value.empty() ? std::nullopt : std::optional(value));
      value.clear();
    }
    if (store && before) {
      for (const auto& [key, value] : *before)
        if (!values.contains(key)) secret_writes.emplace_back(server_secret_name(s.id, header, key), std::nullopt);
    }
  };
  settle(stored_env, false);
  settle(stored_headers, true);
  if (store) {
    for (const auto& [secret_name, value] : secret_writes) {
      if (!valid_secret_name(secret_name)) return fail(s.kind == "http" ? "Invalid header" : "Invalid environment variable");
    }
    for (const auto& [secret_name, value] : secret_writes) {
      if (value) {
        if (auto r = store->set(secret_name, *value); !r) return std::unexpected(r.error());
      } else {
        store->remove(secret_name);  // nothing stored is fine
      }
    }
  }

  auto written = db.execute(
      fmt::format("INSERT INTO mcp_servers ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
                  "ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind, "
                  "command = excluded.command, args_json = excluded.args_json, env_json = excluded.env_json, "
                  "url = excluded.url, headers_json = excluded.headers_json, tools = excluded.tools, "
                  "enabled_by_default = excluded.enabled_by_default, tool_modes_json = excluded.tool_modes_json",
                  kColumns),
      s.id, s.name, s.kind, s.command, json::write(list_json(s.args)), json::write(map_json(stored_env)), s.url,
      json::write(map_json(stored_headers)), s.tools, s.enabled_by_default, s.created_at, json::write(map_json(s.tool_modes)));
  if (!written) return std::unexpected(written.error().message);
  s.env = std::move(stored_env);
  s.headers = std::move(stored_headers);
  return s;
}

Result<std::vector<std::string>> remove_mcp_server_locked(sqlite::Database& db, std::string_view id) {
  auto agents = sqlite::query_column<std::string>(db, "SELECT agent_id FROM agent_mcp WHERE server_id = ?1", id);
  if (!agents) return std::unexpected(agents.error().message);
  auto deleted = db.execute("DELETE FROM mcp_servers WHERE id = ?1", id);
  if (!deleted) return std::unexpected(deleted.error().message);
  if (*deleted == 0) return fail("Unknown MCP server");
  return std::move(*agents);
}

Result<agent::Agent> agent_mcp_update_locked(sqlite::Database& db, const std::string& agent_id,
                                             const std::vector<std::string>& server_ids) {
  {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return std::unexpected(tx.error().message);
    auto found = agent::load_agent(db, agent_id);
    if (!found) return std::unexpected(found.error().message);
    if (!*found) return fail("agent not found");
    if (auto r = db.execute("DELETE FROM agent_mcp WHERE agent_id = ?1", agent_id); !r) {
      return std::unexpected(r.error().message);
    }
    for (const auto& id : server_ids) {
      auto server = load_mcp_server(db, id);
      if (!server) return std::unexpected(server.error());
      if (!*server) return fail("Unknown MCP server");
      auto r = db.execute("INSERT OR IGNORE INTO agent_mcp (agent_id, server_id) VALUES (?1, ?2)", agent_id, id);
      if (!r) return std::unexpected(r.error().message);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error().message);
  }
  auto after = agent::load_agent(db, agent_id);
  if (!after) return std::unexpected(after.error().message);
  if (!*after) return fail("agent not found");
  return std::move(**after);
}

std::string server_secret_name(std::string_view server_id, bool header, std::string_view key) {
  return fmt::format("mcp.{}.{}.{}", server_id, header ? "h" : "e", key);
}

Json mcp_server_masked_json(const McpServer& s) {
  Json j = mcp_server_json(s);
  for (const char* key : {"env", "headers"}) {
    Json& values = j[key];
    for (auto it = values.begin(); it != values.end(); ++it) *it = std::string(masked_value);
  }
  return j;
}

void fill_server_secrets(core::SecretStore& store, McpServer& server) {
  for (bool header : {false, true}) {
    for (auto& [key, value] : header ? server.headers : server.env) {
      if (!value.empty()) continue;
      auto got = store.get(server_secret_name(server.id, header, key));
      if (got && *got) value = **got;
    }
  }
}

void fill_server_secrets(core::Core& core, std::vector<McpServer>& servers) {
  auto store = secret_store(core);
  if (!store) return;
  for (auto& server : servers) fill_server_secrets(*store, server);
}

namespace {

// Whether saving `input` may write the store: it names a value, or the server it changes had
// some. Otherwise the store is not asked at all (the Secret Service may keep a command waiting).
bool may_touch_store(sqlite::Database& db, const McpServerInput& input) {
  auto named = [](const std::optional<std::map<std::string, std::string>>& m) { return m && !m->empty(); };
  if (named(input.env) || named(input.headers)) return true;
  if (!input.id) return false;
  auto found = load_mcp_server(db, *input.id);
  return !found || (*found && (!(*found)->env.empty() || !(*found)->headers.empty()));
}

}  // namespace

Result<McpServer> save_mcp_server_locked(sqlite::Database& db, const McpServerInput& input, core::SecretStore* store) {
  if (store && may_touch_store(db, input) && store_available(*store)) return validate_mcp_server(db, input, store);
  // Without a store only value-free servers can be saved: a value never lands in the row.
  auto has_value = [&](const std::optional<std::map<std::string, std::string>>& m) {
    if (!m) return false;
    for (const auto& [k, v] : *m)
      if (!v.empty() && v != masked_value) return true;
    return false;
  };
  if (has_value(input.env) || has_value(input.headers)) {
    return fail("No keychain available: environment and header values are kept in the keychain");
  }
  return validate_mcp_server(db, input, nullptr);
}

void remove_server_secrets(core::SecretStore& store, const McpServer& server) {
  for (const auto& [key, value] : server.env) (void)store.remove(server_secret_name(server.id, false, key));
  for (const auto& [key, value] : server.headers) (void)store.remove(server_secret_name(server.id, true, key));
}

Result<McpServer> store_mcp_server(core::Core& core, const McpServerInput& input) {
  auto store = secret_store(core);
  return core.with_db([&](sqlite::Database& db) { return save_mcp_server_locked(db, input, store.get()); });
}

Result<std::vector<McpServer>> load_mcp_servers(core::Core& core) {
  return core.with_db([&](sqlite::Database& db) { return load_mcp_servers_locked(db); });
}

Status remove_mcp_server(core::Core& core, const std::string& id) {
  std::optional<McpServer> gone;
  auto agents = core.with_db([&](sqlite::Database& db) -> Result<std::vector<std::string>> {
    auto found = load_mcp_server(db, id);
    if (found && *found) gone = std::move(*found);
    return remove_mcp_server_locked(db, id);
  });
  if (!agents) return std::unexpected(agents.error());
  if (gone) {
    if (auto store = secret_store(core)) remove_server_secrets(*store, *gone);
  }
  for (const auto& agent_id : *agents) {
    if (auto agent = core::get_agent(core, agent_id)) core::emit_agent_event(core, *agent);
  }
  return {};
}

Result<agent::Agent> agent_mcp_update(core::Core& core, const std::string& agent_id,
                                      const std::vector<std::string>& server_ids) {
  auto agent = core.with_db([&](sqlite::Database& db) { return agent_mcp_update_locked(db, agent_id, server_ids); });
  if (agent) core::emit_agent_event(core, *agent);
  return agent;
}

Result<int> migrate_mcp_secrets(core::Core& core) {
  auto store = secret_store(core);
  if (!store || !store_available(*store)) return 0;
  auto servers = load_mcp_servers(core);
  if (!servers) return std::unexpected(servers.error());
  int moved = 0;
  for (auto& server : *servers) {
    bool any = false;
    for (bool header : {false, true}) {
      for (auto& [key, value] : header ? server.headers : server.env) {
        if (value.empty()) continue;
        std::string name = server_secret_name(server.id, header, key);
        // A name the store cannot hold keeps its value in the row rather than losing it.
        if (!valid_secret_name(name) || !store->set(name, value)) continue;
        value.clear();
        any = true;
      }
    }
    if (!any) continue;
    auto written = core.with_db([&](sqlite::Database& db) {
      return db.execute("UPDATE mcp_servers SET env_json = ?2, headers_json = ?3 WHERE id = ?1", server.id,
                        json::write(map_json(server.env)), json::write(map_json(server.headers)));
    });
    if (!written) return std::unexpected(written.error().message);
    ++moved;
  }
  return moved;
}

Json mcp_server_json(const McpServer& s) { return record::to_json<McpServer>(s, mcp_server_fields); }

}  // namespace pellakin::mcp
