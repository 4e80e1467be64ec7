#include "engine/src/turn/launch/run_mcp_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <system_error>

#include "base/core/random.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/process/self.hpp"
#include "base/sqlite/read_transaction.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/mcp/outside_calls.hpp"
#include "engine/src/mcp/outside_stdio.hpp"
#include "engine/src/turn/claude/connector_settings.hpp"
#include "engine/src/turn/launch/connector_lookup.hpp"
#include "engine/src/turn/launch/walled_mcp_server.hpp"

namespace pellakin::turn {
namespace {

std::string tool_name_part(std::string_view tool) {
  std::string out(tool);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

Json string_map(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

Json server_entry(const mcp::McpServer& server) {
  Json entry = Json::object();
  if (server.kind == "http") {
    entry["type"] = "http";
    entry["url"] = server.url ? Json(*server.url) : Json(nullptr);
    entry["headers"] = string_map(server.headers);
  } else {
    entry["command"] = server.command ? Json(*server.command) : Json(nullptr);
    entry["args"] = server.args;
    entry["env"] = string_map(server.env);
  }
  return entry;
}

// The entry of an HTTP server the run reaches through the engine: the engine's own bridge for
// this run, offering that server's tools under its name (so they keep their names) and never
// its address or headers.
Json outside_server_entry(const Json& engine_entry, const std::string& name) {
  Json entry = engine_entry;
  const Json& given = engine_entry.at("args");  // "mcp --socket S --agent A", then flags
  std::vector<std::string> args(given.begin(), given.begin() + 5);
  // Only the run's task of the rest: the tools are that server's alone.
  for (std::size_t i = 5; i + 1 < given.size(); ++i)
    if (given[i] == "--task") args.insert(args.end(), {"--task", given[i + 1].get<std::string>()});
  args.insert(args.end(), {"--server", name});
  entry["args"] = std::move(args);
  return entry;
}

// D/run/mcp-<uuid>.json, created new with mode 0600 in a 0700 folder.
Result<std::filesystem::path> write_config_file(const std::filesystem::path& data_dir, std::string_view text) {
  auto folder = data_dir / "run";
  // Made and tightened only when it is not already our own private folder.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0700) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    if (::chmod(folder.c_str(), 0700) != 0) return fail(fs::errno_text(errno));
  }
  auto file = folder / ("mcp-" + uuid_v4() + ".json");
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(fs::errno_text(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlink(file.c_str());
      return fail(fs::errno_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return file;
}

// The configuration as the program gets it: a file whenever it holds a secret (server
// variables, headers or the bridge token), else the text itself.
Status place_config(core::Core& core, RunMcpConfig& config, std::string text, bool holds_secret) {
  if (!holds_secret) {
    config.mcp_config = std::move(text);
    return {};
  }
  auto file = write_config_file(core.data_dir, text);
  if (!file) return std::unexpected(file.error());
  config.mcp_config = file->string();
  config.mcp_temp_file = *file;
  config.mcp_file_text = std::move(text);
  return {};
}

}  // namespace

bool ask_first_mode(const agent::Agent& agent) {
  return agent.provider == "claude" && agent.access == "edit" && agent.coding.enabled &&
         (agent.coding.shell_access == "auto" || agent.coding.shell_access == "ask");
}

bool has_ask_first_servers(std::string_view access, const std::vector<mcp::McpServer>& servers) {
  if (access != "edit" && access != "full") return false;
  for (const auto& s : servers) {
    if (mcp::mcp_server_needs_ask(s)) return true;
  }
  return false;
}

std::optional<std::string> page_reader_bin() {
  const char* value = std::getenv("PELLAKIN_VORN_BIN");
  if (!value || !*value) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(value, ec)) return std::nullopt;
  return std::string(value);
}

std::optional<EngineEntry> engine_mcp_server_entry(core::Core& core, const agent::Agent& agent,
                                                   const EngineEntryInput& input) {
  if (!agent::claude_can_write(agent)) return std::nullopt;
  const bool collab = agent.collab;
  if (!collab && !core.ipc.started.snapshot()) return std::nullopt;
  auto program = process::current_exe();
  if (!program) return std::nullopt;

  bool ask = agent.access == "ask";
  if (!ask) {
    auto servers = core.with_db([&](sqlite::Database& db) { return mcp::load_agent_mcp_servers_locked(db, agent.id); });
    ask = servers && has_ask_first_servers(agent.access, *servers);
  }
  if (!ask) {
    bool connector = core.with_db([&](sqlite::Database& db) { return is_connector_agent(db, agent.id); });
    ask = (!connector && ask_first_mode(agent)) || input.whole_computer;
  }

  std::vector<std::string> args{"mcp", "--socket", (core.data_dir / "ipc.sock").string(), "--agent", agent.id};
  if (collab) args.push_back("--collab");
  if (ask) args.push_back("--ask");
  std::optional<int64_t> channel = collab ? input.channel : std::nullopt;
  if (channel) {
    args.push_back("--channel");
    args.push_back(std::to_string(*channel));
  }
  if (agent.computer.enabled) args.push_back("--computer");
  if (auto vorn = page_reader_bin()) {
    args.push_back("--vorn");
    args.push_back(*vorn);
    // The page reader fetches for the run: where the run's network is held to some hosts, so is it.
    const auto wall = approvals::coding_wall_verdict(core, agent, false);
    if (wall.outcome == approvals::WallOutcome::walled) {
      const auto kind = core.with_db([&](sqlite::Database& db) { return connector_agent_class(db, agent.id); });
      if (auto hosts = run_network_hosts(core, wall.mode, kind)) {
        std::string list;
        for (const auto& h : *hosts) list += (list.empty() ? "" : ",") + h;
        args.push_back("--hosts");
        args.push_back(std::move(list));
      }
    }
  }
  if (input.task) {
    args.push_back("--task");
    args.push_back(std::to_string(*input.task));
  }

  EngineEntry out;
  out.token = random_hex(32);
  core.ipc.bridge_tokens.with([&](auto& tokens) {
    tokens[out.token] = core::BridgeIdentity{agent.id, input.task, channel, collab, ask, agent.computer.enabled};
  });
  Json entry = Json::object();
  entry["command"] = *program;
  entry["args"] = args;
  entry["env"] = Json::object({{std::string(kBridgeTokenVar), out.token}});
  Json doc = Json::object();
  doc["mcpServers"] = Json::object({{"pellakin", std::move(entry)}});
  out.document = json::write_sorted(doc);
  return out;
}

void forget_bridge_token(core::Core& core, const std::string& token) {
  std::map<std::string, std::shared_ptr<mcp::OutsideStdioServer>> servers;
  core.ipc.bridge_tokens.with([&](auto& tokens) {
    auto it = tokens.find(token);
    if (it == tokens.end()) return;
    servers.swap(it->second.outside_stdio_servers);
    tokens.erase(it);
  });
  // Ended now, outside the lock, also where a call of the run still holds one.
  for (auto& [name, server] : servers) server->stop();
}

Result<RunMcpConfig> mcp_servers_config(core::Core& core, const agent::Agent& agent,
                                        const std::optional<EngineEntry>& engine_entry, int64_t task_id,
                                        const std::optional<RunMcpToken>& run_token) {
  RunMcpConfig config;
  std::optional<std::string> chosen;
  std::vector<mcp::McpServer> servers;
  core.with_db([&](sqlite::Database& db) {
    sqlite::ReadTransaction snapshot(db);  // one read of the agent's servers, not one per statement
    const auto kind = connector_agent_class(db, agent.id);
    config.service_agent = kind != sandbox::AgentClass::Local;
    config.service_coding_agent = kind == sandbox::AgentClass::ConnectorCoding;
    chosen = connector_chosen_server(db, agent.id);
    if (auto loaded = mcp::load_agent_mcp_servers_locked(db, agent.id)) servers = std::move(*loaded);
  });
  mcp::fill_server_secrets(core, servers);  // the servers' env and header values, from the secret store

  if (agent.provider == "codex") {
    if (config.service_agent && agent.access != "readonly") {
      std::vector<mcp::McpServer> kept;
      for (auto& s : servers) {
        if (!mcp::mcp_server_needs_ask(s) && !mcp::server_has_denied_tool(s)) kept.push_back(std::move(s));
      }
      config.codex_servers = apply_run_mcp_bearer(run_token, resolve_mcp_server_secrets(core, std::move(kept)));
      // As for claude, a walled run reaches these through the engine and never sees their headers.
      if (approvals::runs_walled(core, agent)) {
        config.codex_bridge = bridge_outside_servers(core, agent, task_id, config.codex_servers);
        if (config.codex_bridge) {
          config.bridge_token = config.codex_bridge->token;
          config.notices = config.codex_bridge->notices;
        }
      }
    }
    return config;
  }

  std::vector<mcp::McpServer> kept;
  if (agent::claude_can_write(agent)) {
    kept = std::move(servers);
  } else if (agent.access == "readonly" && config.service_agent && !config.service_coding_agent &&
             agent.coding.interaction != "plan") {
    for (auto& s : servers) {
      if (chosen && s.id == *chosen) kept.push_back(std::move(s));
    }
  }
  kept = apply_run_mcp_bearer(run_token, resolve_mcp_server_secrets(core, std::move(kept)));

  // A walled run reaches the user's HTTP servers and the stdio servers holding keys only through
  // the engine, which judges each call's mode itself: their headers and keys stay out of all the
  // run can read. A stdio server without keys still starts inside the run's walls.
  const bool through_engine = engine_entry && approvals::runs_walled(core, agent);
  auto served = [&](const mcp::McpServer& s) { return through_engine && mcp::served_through_engine(s); };

  config.ask_first_servers = has_ask_first_servers(agent.access, kept);
  if (config.ask_first_servers && !engine_entry) {
    return fail("MCP servers that ask first need the local Pellakin socket, which is unavailable");
  }
  if (engine_entry) {
    config.allowed_tools = {"mcp__pellakin__memory_update", "mcp__pellakin__memory_forget",
                            "mcp__pellakin__telegram_post"};
    config.bridge_token = engine_entry->token;
  }
  for (const auto& s : kept) {
    if (served(s) || !mcp::mcp_server_needs_ask(s)) config.allowed_tools.push_back("mcp__" + s.name);
  }
  for (const auto& s : kept) {
    for (const auto& [tool, mode] : s.tool_modes) {
      if (mode == "allow") config.allowed_tools.push_back("mcp__" + s.name + "__" + tool_name_part(tool));
    }
  }
  for (const auto& s : kept) {
    for (const auto& [tool, mode] : s.tool_modes) {
      if (mode == "deny") config.denied_tools.push_back("mcp__" + s.name + "__" + tool_name_part(tool));
    }
  }
  config.no_engine_server = !engine_entry;

  if (kept.empty()) {
    if (engine_entry) {
      if (auto placed = place_config(core, config, engine_entry->document, true); !placed) {
        return std::unexpected(placed.error());
      }
    }
    return config;
  }
  Json doc = Json::object({{"mcpServers", Json::object()}});
  if (engine_entry) {
    if (auto parsed = json::parse(engine_entry->document); parsed && parsed->is_object()) doc = std::move(*parsed);
  }
  bool holds_secret = engine_entry.has_value();
  std::map<std::string, core::OutsideHttpServer> outside;
  std::map<std::string, std::shared_ptr<mcp::OutsideStdioServer>> outside_stdio;
  std::optional<sandbox::CheckSandbox> server_walls;  // made once, at the first such server
  for (const auto& s : kept) {
    if (served(s) && s.kind == "http") {
      doc["mcpServers"][s.name] = outside_server_entry(doc["mcpServers"]["pellakin"], s.name);
      outside[s.name] = core::OutsideHttpServer{s.url.value_or(""), s.headers};
      continue;
    }
    if (served(s)) {
      if (!server_walls) server_walls = mcp_server_walls(core, agent);
      auto start = walled_mcp_server_start(*server_walls, agent.workspace, core.child_path.snapshot(), s);
      if (!start) {
        config.notices.push_back(fmt::format("The MCP server {} was left out of this run: {}.", s.name, start.error()));
        continue;
      }
      doc["mcpServers"][s.name] = outside_server_entry(doc["mcpServers"]["pellakin"], s.name);
      outside_stdio[s.name] = std::make_shared<mcp::OutsideStdioServer>(s, std::move(*start));
      continue;
    }
    doc["mcpServers"][s.name] = server_entry(s);
    holds_secret = holds_secret || !s.env.empty() || !s.headers.empty();
  }
  if (!outside.empty() || !outside_stdio.empty()) {
    core.ipc.bridge_tokens.with([&](auto& tokens) {
      if (auto it = tokens.find(engine_entry->token); it != tokens.end()) {
        it->second.outside_servers = std::move(outside);
        it->second.outside_stdio_servers = std::move(outside_stdio);
      }
    });
  }
  if (auto placed = place_config(core, config, json::write_sorted(doc), holds_secret); !placed) {
    return std::unexpected(placed.error());
  }
  return config;
}

Result<RunMcpConfig> finish_run_mcp_config(core::Core& core, Result<RunMcpConfig> config, bool voice_turn,
                                           const std::optional<EngineEntry>& engine_entry) {
  if (!config || !voice_turn) return config;
  if (config->mcp_temp_file) {
    std::error_code ec;
    std::filesystem::remove(*config->mcp_temp_file, ec);
    config->mcp_temp_file.reset();
  }
  config->mcp_config.reset();
  config->mcp_file_text.reset();
  config->notices.clear();  // no outside server at all
  config->no_engine_server = !engine_entry;
  if (engine_entry) {
    // A voice turn keeps the engine's own tools only: no outside server through the engine either.
    std::map<std::string, std::shared_ptr<mcp::OutsideStdioServer>> unused;
    core.ipc.bridge_tokens.with([&](auto& tokens) {
      if (auto it = tokens.find(engine_entry->token); it != tokens.end()) {
        it->second.outside_servers.clear();
        unused.swap(it->second.outside_stdio_servers);
      }
    });
    config->bridge_token = engine_entry->token;
    if (auto placed = place_config(core, *config, engine_entry->document, true); !placed) {
      return std::unexpected(placed.error());
    }
  }
  return config;
}

std::optional<std::string> run_mcp_document(const RunMcpConfig& config) {
  if (!config.mcp_config) return std::nullopt;
  if (config.mcp_config->starts_with("{")) return config.mcp_config;
  if (config.mcp_file_text && config.mcp_temp_file && config.mcp_temp_file->string() == *config.mcp_config) {
    return config.mcp_file_text;
  }
  auto read = fs::read_file(*config.mcp_config);
  if (!read) return std::nullopt;
  return std::move(*read);
}

void allow_followup_tools(RunMcpConfig& config) {
  for (const char* name : {"mcp__pellakin__schedule_followup", "mcp__pellakin__list_followups",
                           "mcp__pellakin__cancel_followup", "mcp__pellakin__await_event", "mcp__pellakin__list_waits",
                           "mcp__pellakin__close_wait"}) {
    config.allowed_tools.emplace_back(name);
  }
}

void allow_goal_tools(RunMcpConfig& config) {
  for (const char* name : {"mcp__pellakin__goal_next_item", "mcp__pellakin__goal_item_done",
                           "mcp__pellakin__goal_item_failed", "mcp__pellakin__goal_add_items", "mcp__pellakin__goal_note",
                           "mcp__pellakin__goal_status"}) {
    config.allowed_tools.emplace_back(name);
  }
}

}  // namespace pellakin::turn
