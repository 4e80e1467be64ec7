#pragma once
// The user's outside MCP servers: one `mcp_servers` row each (a program over standard input and
// output, or a server over HTTP), and the `agent_mcp` grants. Every change goes through the
// checks here, whoever makes it. All functions take a connection whose lock the caller holds.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/core/secret_store.hpp"

namespace pellakin::mcp {

struct McpServer {
  std::string id;
  std::string name;
  std::string kind;  // "stdio" or "http"
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::string tools = "allow";  // "allow" or "ask"
  bool enabled_by_default = false;
  int64_t created_at = 0;
  std::map<std::string, std::string> tool_modes;  // tool -> "allow", "ask" or "deny"
  bool operator==(const McpServer&) const = default;
};

// A request to create (no id) or change a server.
struct McpServerInput {
  std::optional<std::string> id;
  std::string name;
  std::string kind;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> tools;
  std::optional<bool> enabled_by_default;
  std::optional<std::map<std::string, std::string>> tool_modes;
};

// 1 to 32 ASCII letters, digits, "-" or "_", and not "pellakin" in any letter case.
bool valid_server_name(std::string_view name);
// http:// or https://, then a host of letters, digits and ".-_:" (or [IPv6]), an optional port
// of at most 65535 and a path; no white space, control character, "#" or "@".
bool accepts_http_address(std::string_view text);

// One row of the twelve columns "id, name, kind, command, args_json, env_json, url,
// headers_json, tools, enabled_by_default, created_at, tool_modes_json": a plain column of
// another storage type (NULL included, where none is allowed) fails it; the JSON columns read
// leniently as empty.
sqlite::Result<McpServer> mcp_server_from_row(const sqlite::Statement& st);

Result<std::optional<McpServer>> load_mcp_server(sqlite::Database& db, std::string_view id);
// Every server, by name without regard to letter case.
Result<std::vector<McpServer>> load_mcp_servers_locked(sqlite::Database& db);

// The servers granted to the agent through `agent_mcp`, by name.
Result<std::vector<McpServer>> load_agent_mcp_servers_locked(sqlite::Database& db, std::string_view agent_id);
// Its default tool mode or any per-tool mode is "ask".
bool mcp_server_needs_ask(const McpServer& server);
// Any per-tool mode is "deny".
bool server_has_denied_tool(const McpServer& server);

// Environment and header values are secrets: the secret store keeps them under these names and
// the row only the names (with empty values). Replies show every value as `masked_value`; a
// masked value sent back in a save keeps the stored one.
inline constexpr std::string_view masked_value = "********";
std::string server_secret_name(std::string_view server_id, bool header, std::string_view key);

// The longest value of an http server's header: what HTTP servers take in one header line.
inline constexpr std::size_t max_header_value_bytes = 8192;
// The most bytes an http server's headers may have together, each as "Name: value" and its line
// end: more than HTTP servers take in one request's head.
inline constexpr std::size_t max_headers_bytes = 65536;

// What keeps the server's program from starting, in words that name the field and the limit: its
// command, an argument or an environment value that cannot be one program argument, or all of
// them together longer than `process::max_program_bytes`.
Status check_server_program(const McpServer& server);

// Checks the input in a fixed order ("Invalid server name", "Server name is taken", "Vault
// references are not supported here", "Invalid tools mode", "Invalid URL", "Invalid header", a
// header value longer than `max_header_value_bytes`, headers longer than `max_headers_bytes`
// together,
// "Command is required", "Invalid environment variable", the program check above, "Invalid
// server kind", "Invalid tool name", "Unknown MCP server") and stores it; nothing is written when
// a check fails.
// A change that leaves out `tools`, `env` or `headers` keeps the server's. A new id is never one
// in use. With a store, the values go into it (a failure there stores nothing in the row).
Result<McpServer> validate_mcp_server(sqlite::Database& db, const McpServerInput& input,
                                      core::SecretStore* store = nullptr);

// The save of the commands: with an available store as above; without one a save that carries
// a value is refused ("No keychain available: ..."), a value-free one is stored.
Result<McpServer> save_mcp_server_locked(sqlite::Database& db, const McpServerInput& input, core::SecretStore* store);
// Removes the stored values of the server's env and header names (failures are ignored).
void remove_server_secrets(core::SecretStore& store, const McpServer& server);

// Deletes the server and with it its grants; the agents that held it, or "Unknown MCP server".
Result<std::vector<std::string>> remove_mcp_server_locked(sqlite::Database& db, std::string_view id);

// Replaces the agent's grants in one transaction ("agent not found", "Unknown MCP server"; a
// failure leaves the old grants) and gives the agent afterwards.
Result<agent::Agent> agent_mcp_update_locked(sqlite::Database& db, const std::string& agent_id,
                                             const std::vector<std::string>& server_ids);

// The JSON form: id, name, kind, command, args, env, url, headers, tools, enabledByDefault,
// createdAt, toolModes. Replies use the masked form.
Json mcp_server_json(const McpServer& server);
Json mcp_server_masked_json(const McpServer& server);

// Puts the stored secrets into a loaded record's empty env and header values (values still in
// the row are kept); a secret the store cannot give stays empty.
void fill_server_secrets(core::SecretStore& store, McpServer& server);
void fill_server_secrets(core::Core& core, std::vector<McpServer>& servers);

// The engine-level operations: each takes the database lock itself and publishes agent events
// after releasing it.
Result<McpServer> store_mcp_server(core::Core& core, const McpServerInput& input);
Result<std::vector<McpServer>> load_mcp_servers(core::Core& core);
Status remove_mcp_server(core::Core& core, const std::string& id);
Result<agent::Agent> agent_mcp_update(core::Core& core, const std::string& agent_id,
                                      const std::vector<std::string>& server_ids);

// Start-up: values that rows still hold are moved into the secret store, row by row. A store
// that is not available leaves them for the next start. Gives the number of rows moved.
Result<int> migrate_mcp_secrets(core::Core& core);

}  // namespace pellakin::mcp
