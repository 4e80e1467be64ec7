#include "engine/src/serve/host_cli.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/core.h>

#include "base/text/quoted_value.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/automation/automation_settings.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/export/scrub.hpp"
#include "engine/src/mcp/held_port.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/rt/usage_reason.hpp"
#include "engine/src/vault/vault_entries.hpp"

namespace pellakin::serve {

const std::string_view host_usage_text =
    "usage: pellakin serve agents\n"
    "       pellakin serve mcp list\n"
    "       pellakin serve mcp add <name> --url URL [--header-env HEADER=VAR]... [--tools allow|ask]\n"
    "       pellakin serve mcp add <name> --command CMD [--arg ARG]... [--env-from KEY=VAR]... [--tools allow|ask]\n"
    "       pellakin serve mcp remove <name>\n"
    "       pellakin serve mcp attach|detach <agent> <name>\n"
    "       pellakin serve vault list\n"
    "       pellakin serve vault set <NAME> [--note TEXT]   (value from stdin)\n"
    "       pellakin serve vault remove <NAME>\n"
    "       pellakin serve vault attach|detach <agent> <NAME>\n"
    "       pellakin serve automation status|on [--port N]|off|rotate\n"
    "       pellakin serve automation agent <agent> on|off\n"
    "       (all take [--data-dir PATH]; header and env values come from environment variables)";

namespace {

constexpr std::string_view kRestartNote = "Restart the server to apply.";
constexpr std::size_t kMaxSecretInput = 1048576;
constexpr std::array<std::string_view, 6> kMcpAddOptions = {"url", "command", "header-env", "arg", "env-from", "tools"};
constexpr std::array<std::string_view, 1> kVaultSetOptions = {"note"};
constexpr std::array<std::string_view, 1> kAutomationOnOptions = {"port"};

std::unexpected<std::string> usage(std::string_view why) { return rt::usage_refusal(host_usage_text, why); }

// A command of a family and what follows its word: `count` words, named in `needs`.
struct Shape {
  std::string_view word;
  std::size_t count;
  std::string_view needs;
};

// The refusal of words that fit none of a family's commands: the command missing or unknown, the
// first word too many, or what is missing.
std::unexpected<std::string> wrong_words(std::string_view family, std::string_view words,
                                         std::span<const Shape> shapes, const std::vector<std::string>& args) {
  if (args.empty()) return usage(fmt::format("{} needs {}", family, words));
  for (const Shape& shape : shapes) {
    if (args[0] != shape.word) continue;
    if (args.size() > shape.count + 1) return usage(rt::unexpected_word(args[shape.count + 1]));
    return usage(fmt::format("{} {} needs {}", family, shape.word, shape.needs));
  }
  return usage(fmt::format("{} takes {}, not: {}", family, words, args[0]));
}

// The one positional a command takes, named `what`.
Status one_positional(const HostArgs& parsed, std::string_view command, std::string_view what) {
  if (parsed.positional.empty()) return usage(fmt::format("{} needs {}", command, what));
  if (parsed.positional.size() > 1) return usage(rt::unexpected_word(parsed.positional[1]));
  return {};
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> option_values(const HostArgs& parsed, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : parsed.options) {
    if (n == name) out.push_back(v);
  }
  return out;
}

Result<std::vector<agent::Agent>> all_agents(sqlite::Database& db) {
  auto agents = agent::list_agent_rows(db);
  if (!agents) return std::unexpected(db::sql_error_text(agents.error()));
  return std::move(*agents);
}

Result<agent::Agent> find_agent_ref(sqlite::Database& db, std::string_view ref) {
  auto agents = all_agents(db);
  if (!agents) return std::unexpected(agents.error());
  for (const auto& a : *agents) {
    if (a.id == ref) return a;
  }
  const agent::Agent* match = nullptr;
  for (const auto& a : *agents) {
    if (!text::ascii_iequals(a.name, ref)) continue;
    if (match) return failf("Agent name is ambiguous, use the id: {}", ref);
    match = &a;
  }
  if (!match) return failf("Unknown agent: {}\n`pellakin serve agents` lists them.", text::quoted_value(ref));
  return *match;
}

Result<mcp::McpServer> find_mcp_server_ref(sqlite::Database& db, std::string_view ref) {
  auto servers = mcp::load_mcp_servers_locked(db);
  if (!servers) return std::unexpected(servers.error());
  std::string_view trimmed = text::trim(ref);
  for (const auto& s : *servers) {
    if (text::ascii_iequals(s.name, trimmed)) return s;
  }
  return failf("Unknown MCP server: {}\n`pellakin serve mcp list` lists them.", text::quoted_value(ref));
}

Result<std::optional<std::map<std::string, std::string>>> env_pairs(const std::vector<std::string>& pairs,
                                                                    const HostContext& ctx) {
  if (pairs.empty()) return std::optional<std::map<std::string, std::string>>();
  std::map<std::string, std::string> out;
  for (const auto& pair : pairs) {
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) return failf("Expected NAME=VAR, got: {}", pair);
    std::string var = pair.substr(eq + 1);
    auto value = ctx.env(var);
    if (!value || value->empty()) return failf("Environment variable {} is not set", var);
    out[pair.substr(0, eq)] = std::move(*value);
  }
  return std::optional(std::move(out));
}

// The address without user information, query and fragment, so no credential is printed.
std::string server_target(const mcp::McpServer& s) {
  if (s.url) return xfer::redact_url(std::string_view(*s.url).substr(0, s.url->find_first_of("?#")));
  return s.command.value_or("");
}

std::string map_names(const std::map<std::string, std::string>& map) {
  std::vector<std::string> names;
  for (const auto& [k, v] : map) names.push_back(k);
  return join(names, ",");
}

Result<std::string> agents_command(sqlite::Database& db) {
  auto agents = all_agents(db);
  if (!agents) return std::unexpected(agents.error());
  if (agents->empty()) return std::string("No agents.");
  auto servers = mcp::load_mcp_servers_locked(db);
  if (!servers) return std::unexpected(servers.error());
  auto automation = automation::read_automation_agent_ids(db);
  if (!automation) return std::unexpected(automation.error());
  std::string out = "ID\tNAME\tPROVIDER\tACCESS\tMCP\tVAULT\tAUTOMATION";
  for (const auto& a : *agents) {
    std::vector<std::string> granted;
    for (const auto& s : *servers) {
      if (std::find(a.mcp_server_ids.begin(), a.mcp_server_ids.end(), s.id) != a.mcp_server_ids.end()) {
        granted.push_back(s.name);
      }
    }
    bool on = std::find(automation->begin(), automation->end(), a.id) != automation->end();
    out += fmt::format("\n{}\t{}\t{}\t{}\t{}\t{}\t{}", a.id, cell_text(a.name), a.provider, a.access,
                       cell_text(join(granted, ",")), join(a.vault_names, ","), on ? "on" : "off");
  }
  return out;
}

Result<std::string> mcp_list(sqlite::Database& db) {
  auto servers = mcp::load_mcp_servers_locked(db);
  if (!servers) return std::unexpected(servers.error());
  if (servers->empty()) return std::string("No MCP servers.");
  std::string out = "NAME\tKIND\tTARGET\tTOOLS\tHEADERS\tENV";
  for (const auto& s : *servers) {
    out += fmt::format("\n{}\t{}\t{}\t{}\t{}\t{}", cell_text(s.name), s.kind, cell_text(server_target(s)), s.tools,
                       cell_text(map_names(s.headers)), cell_text(map_names(s.env)));
  }
  return out;
}

Result<std::string> mcp_add(sqlite::Database& db, const HostContext& ctx, std::span<const std::string> rest) {
  auto parsed = parse_host_args(rest, kMcpAddOptions);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto one = one_positional(*parsed, "mcp add", "the server's name"); !one) return std::unexpected(one.error());
  auto url = single_option(*parsed, "url");
  if (!url) return std::unexpected(url.error());
  auto command = single_option(*parsed, "command");
  if (!command) return std::unexpected(command.error());
  if (url->has_value() == command->has_value()) return fail("Give exactly one of --url and --command");
  const bool http = url->has_value();
  auto header_env = option_values(*parsed, "header-env");
  auto env_from = option_values(*parsed, "env-from");
  auto args = option_values(*parsed, "arg");
  if ((!http && !header_env.empty()) || (http && (!env_from.empty() || !args.empty()))) {
    return fail("--header-env goes with --url; --arg and --env-from with --command");
  }
  auto tools = single_option(*parsed, "tools");
  if (!tools) return std::unexpected(tools.error());

  const std::string name(text::trim(parsed->positional[0]));
  auto servers = mcp::load_mcp_servers_locked(db);
  if (!servers) return std::unexpected(servers.error());
  std::optional<std::string> existing;
  for (const auto& s : *servers) {
    if (text::ascii_iequals(s.name, name)) {
      existing = s.id;
      break;
    }
  }
  auto env = env_pairs(env_from, ctx);
  if (!env) return std::unexpected(env.error());
  auto headers = env_pairs(header_env, ctx);
  if (!headers) return std::unexpected(headers.error());

  mcp::McpServerInput input;
  input.id = existing;
  input.name = name;
  input.kind = http ? "http" : "stdio";
  input.command = *command;
  if (!http) input.args = args;
  input.env = *env;
  input.url = *url;
  input.headers = *headers;
  input.tools = *tools;
  // Values go into the secret store; the row keeps only their names.
  auto stored = mcp::save_mcp_server_locked(db, input, ctx.secrets.get());
  if (!stored) return std::unexpected(stored.error());
  std::string said = fmt::format("{} {}.", existing ? "Updated" : "Added", stored->name);
  if (auto held = mcp::held_port_notice(db, ctx.data_dir, *stored)) said += "\n" + *held;
  return said;
}

Result<std::string> mcp_grant(sqlite::Database& db, bool attach, std::string_view agent_ref,
                              std::string_view server_ref) {
  auto agent = find_agent_ref(db, agent_ref);
  if (!agent) return std::unexpected(agent.error());
  auto server = find_mcp_server_ref(db, server_ref);
  if (!server) return std::unexpected(server.error());
  std::vector<std::string> ids;
  for (const auto& id : agent->mcp_server_ids) {
    if (id != server->id) ids.push_back(id);
  }
  if (attach) ids.push_back(server->id);
  if (auto r = mcp::agent_mcp_update_locked(db, agent->id, ids); !r) return std::unexpected(r.error());
  return attach ? fmt::format("Attached {} to {}.", server->name, agent->name)
                : fmt::format("Detached {} from {}.", server->name, agent->name);
}

Result<std::string> mcp_command(sqlite::Database& db, const HostContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return wrong_words("mcp", "list, add, remove, attach or detach", {}, args);
  const std::string& sub = args[0];
  if (sub == "list" && args.size() == 1) return mcp_list(db);
  if (sub == "add") return mcp_add(db, ctx, std::span(args).subspan(1));
  if (sub == "remove" && args.size() == 2) {
    auto server = find_mcp_server_ref(db, args[1]);
    if (!server) return std::unexpected(server.error());
    if (auto r = mcp::remove_mcp_server_locked(db, server->id); !r) return std::unexpected(r.error());
    if (ctx.secrets) mcp::remove_server_secrets(*ctx.secrets, *server);
    return fmt::format("Removed {}.", server->name);
  }
  if ((sub == "attach" || sub == "detach") && args.size() == 3) return mcp_grant(db, sub == "attach", args[1], args[2]);
  static constexpr Shape shapes[] = {{"list", 0, ""},
                                     {"remove", 1, "the server's name"},
                                     {"attach", 2, "an agent and the server's name"},
                                     {"detach", 2, "an agent and the server's name"}};
  return wrong_words("mcp", "list, add, remove, attach or detach", shapes, args);
}

Result<std::string> vault_list(sqlite::Database& db) {
  auto entries = vault::vault_entries_list(db);
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) return std::string("No vault entries.");
  std::string out = "NAME\tNOTE";
  for (const auto& e : *entries) out += fmt::format("\n{}\t{}", e.name, cell_text(e.note));
  return out;
}

Result<std::string> vault_set(sqlite::Database& db, const HostContext& ctx, std::span<const std::string> rest) {
  auto parsed = parse_host_args(rest, kVaultSetOptions);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto one = one_positional(*parsed, "vault set", "the entry's name"); !one) return std::unexpected(one.error());
  auto note = single_option(*parsed, "note");
  if (!note) return std::unexpected(note.error());
  if (ctx.stdin_is_terminal) return fail("Stdin is a terminal: pipe the value in");
  auto input = ctx.read_stdin(kMaxSecretInput);
  if (!input) return fail("Could not read the value from stdin");
  std::string value = std::move(*input);
  if (!text::is_valid_utf8(value)) return fail("The value is not valid UTF-8");
  if (value.ends_with('\n')) {
    value.pop_back();
    if (value.ends_with('\r')) value.pop_back();
  }
  const std::string& name = parsed->positional[0];
  if (auto stored = vault::vault_check_and_set(*ctx.secrets, name, value); !stored) {
    return std::unexpected(stored.error());
  }
  if (auto row = vault::upsert_vault_entry(db, name, *note, "manual"); !row) return std::unexpected(row.error());
  return fmt::format("Stored {}.", name);
}

Result<std::string> vault_grant(sqlite::Database& db, bool attach, std::string_view agent_ref, const std::string& name) {
  auto agent = find_agent_ref(db, agent_ref);
  if (!agent) return std::unexpected(agent.error());
  std::vector<std::string> names;
  for (const auto& n : agent->vault_names) {
    if (n != name) names.push_back(n);
  }
  if (attach) names.push_back(name);
  if (auto r = vault::set_agent_vault_grants(db, agent->id, names); !r) return std::unexpected(r.error());
  return attach ? fmt::format("Attached {} to {}.", name, agent->name)
                : fmt::format("Detached {} from {}.", name, agent->name);
}

Result<std::string> vault_command(sqlite::Database& db, const HostContext& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return wrong_words("vault", "list, set, remove, attach or detach", {}, args);
  const std::string& sub = args[0];
  if (sub == "list" && args.size() == 1) return vault_list(db);
  if (sub == "set") return vault_set(db, ctx, std::span(args).subspan(1));
  if (sub == "remove" && args.size() == 2) {
    if (auto r = vault::delete_stored_secret(*ctx.secrets, args[1]); !r) return std::unexpected(r.error());
    if (auto r = vault::remove_vault_entry_rows(db, args[1]); !r) return std::unexpected(r.error());
    return fmt::format("Removed {}.", args[1]);
  }
  if ((sub == "attach" || sub == "detach") && args.size() == 3) return vault_grant(db, sub == "attach", args[1], args[2]);
  static constexpr Shape shapes[] = {{"list", 0, ""},
                                     {"remove", 1, "the entry's name"},
                                     {"attach", 2, "an agent and the entry's name"},
                                     {"detach", 2, "an agent and the entry's name"}};
  return wrong_words("vault", "list, set, remove, attach or detach", shapes, args);
}

Result<std::string> port_text(sqlite::Database& db) {
  auto port = automation::read_automation_port_setting(db);
  if (!port) return std::unexpected(port.error());
  return *port ? std::to_string(**port) : std::string("chosen at start");
}

Result<std::string> automation_command(sqlite::Database& db, const HostContext& ctx,
                                       const std::vector<std::string>& args) {
  static constexpr std::string_view words = "status, on, off, rotate or agent";
  if (args.empty()) return wrong_words("automation", words, {}, args);
  const std::string& sub = args[0];
  const std::string files = automation::automation_files_dir(ctx.data_dir).string();
  if (sub == "on") {
    auto parsed = parse_host_args(std::span(args).subspan(1), kAutomationOnOptions);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->positional.empty()) return usage(rt::unexpected_word(parsed->positional[0]));
    auto port = single_option(*parsed, "port");
    if (!port) return std::unexpected(port.error());
    if (*port) {
      const std::string& p = **port;
      bool digits = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos;
      unsigned long n = digits ? std::stoul(p) : 0;
      if (!digits || n < 1024 || n > 65535) return fail("Port must be between 1024 and 65535");
      **port = std::to_string(n);
    }
    if (auto r = automation::ensure_automation_tokens(db, true, false); !r) return std::unexpected(r.error());
    if (auto r = db::write_setting(db, "automationEnabled", "true"); !r) return std::unexpected(r.error());
    if (*port) {
      if (auto r = db::write_setting(db, "automationPort", **port); !r) return std::unexpected(r.error());
    }
    auto shown = port_text(db);
    if (!shown) return std::unexpected(shown.error());
    return fmt::format("Automation API: on (port {}).\nFiles: {}\n{}", *shown, files, kRestartNote);
  }
  if (sub == "off" && args.size() == 1) {
    if (auto r = db::write_setting(db, "automationEnabled", "false"); !r) return std::unexpected(r.error());
    return fmt::format("Automation API: off.\n{}", kRestartNote);
  }
  if (sub == "status" && args.size() == 1) {
    auto ids = automation::read_automation_agent_ids(db);
    if (!ids) return std::unexpected(ids.error());
    auto agents = all_agents(db);
    if (!agents) return std::unexpected(agents.error());
    auto on = automation::automation_enabled_on(db);
    if (!on) return std::unexpected(on.error());
    auto shown = port_text(db);
    if (!shown) return std::unexpected(shown.error());
    std::vector<std::string> names;
    for (const auto& a : *agents) {
      if (std::find(ids->begin(), ids->end(), a.id) != ids->end()) names.push_back(cell_text(a.name));
    }
    return fmt::format("Automation API: {}\nPort: {}\nAgents: {}\nFiles: {}", *on ? "on" : "off", *shown,
                       names.empty() ? std::string("none") : join(names, ", "), files);
  }
  if (sub == "rotate" && args.size() == 1) {
    if (auto r = automation::ensure_automation_tokens(db, false, true); !r) return std::unexpected(r.error());
    return fmt::format("Tokens rotated.\nFiles: {}\n{}", files, kRestartNote);
  }
  if (sub == "agent" && args.size() == 3 && (args[2] == "on" || args[2] == "off")) {
    auto agent = find_agent_ref(db, args[1]);
    if (!agent) return std::unexpected(agent.error());
    if (auto r = automation::update_automation_agents(db, agent->id, args[2] == "on"); !r) {
      return std::unexpected(r.error());
    }
    return fmt::format("Automation for {}: {}.", agent->name, args[2]);
  }
  if (sub == "agent" && args.size() == 3) return usage(fmt::format("automation agent takes on or off, not: {}", args[2]));
  static constexpr Shape shapes[] = {
      {"off", 0, ""}, {"status", 0, ""}, {"rotate", 0, ""}, {"agent", 2, "an agent and on or off"}};
  return wrong_words("automation", words, shapes, args);
}

}  // namespace

Result<HostArgs> parse_host_args(std::span<const std::string> args, std::span<const std::string_view> allowed) {
  HostArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    if (a == "-" || !a.starts_with("--")) return usage(rt::unexpected_word(a));
    auto eq = a.find('=');
    std::string_view option = std::string_view(a).substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = a.substr(eq + 1);
    std::string name(option.substr(option.find_first_not_of('-') == std::string_view::npos
                                       ? option.size()
                                       : option.find_first_not_of('-')));
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return usage(rt::unexpected_word(option));
    if (!value) {
      if (i + 1 >= args.size()) return usage(fmt::format("{} needs a value", option));
      value = args[++i];
    }
    out.options.emplace_back(std::move(name), std::move(*value));
  }
  return out;
}

Result<std::optional<std::string>> single_option(const HostArgs& parsed, std::string_view name) {
  auto values = option_values(parsed, name);
  if (values.size() > 1) return usage(fmt::format("--{} is given more than once", name));
  if (values.empty()) return std::optional<std::string>();
  return std::optional(std::move(values[0]));
}

std::string cell_text(std::string_view text) { return text::replace_controls(text, " "); }

Result<std::string> host_cli(sqlite::Database& db, const HostContext& ctx, std::string_view word,
                             const std::vector<std::string>& args) {
  if (word == "agents") return args.empty() ? agents_command(db) : usage(rt::unexpected_word(args[0]));
  if (word == "mcp") return mcp_command(db, ctx, args);
  if (word == "vault") return vault_command(db, ctx, args);
  if (word == "automation") return automation_command(db, ctx, args);
  return usage(fmt::format("Unknown action: {}", word));
}

int run_host_cli(std::string_view word, OpenedData& data) {
  HostContext ctx = process_host_context(data, word);
  auto outcome = with_store_reason(host_cli(data.db, ctx, word, data.args), ctx);
  int status = print_host_outcome(outcome, host_usage_text);
  data.db = sqlite::Database();
  return status;
}

}  // namespace pellakin::serve
