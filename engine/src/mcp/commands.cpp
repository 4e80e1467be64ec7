#include "engine/src/mcp/commands.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"

#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/mcp/held_port.hpp"
#include "engine/src/mcp/probe.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::mcp {
namespace {

using dispatch::BlockingJob;
using dispatch::CommandReply;

struct CatalogEntry {
  std::string name;
  std::string description;
  std::string kind;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::vector<std::string> env_keys;
  std::vector<std::string> header_keys;
  std::string docs;
};

constexpr const char* servers_repo = "https://github.com/modelcontextprotocol/servers/tree/main/src/";

constexpr record::Field<CatalogEntry> catalog_entry_fields[] = {
    {"id", &CatalogEntry::name},              {"name", &CatalogEntry::name},
    {"description", &CatalogEntry::description}, {"kind", &CatalogEntry::kind},
    {"command", &CatalogEntry::command},      {"args", &CatalogEntry::args},
    {"url", &CatalogEntry::url},              {"envKeys", &CatalogEntry::env_keys},
    {"headerKeys", &CatalogEntry::header_keys}, {"docsUrl", &CatalogEntry::docs},
};

}  // namespace

Json mcp_catalog_json() {
  const std::string repo = servers_repo;
  const std::string filesystem = repo + "filesystem", memory = repo + "memory",
                    thinking = repo + "sequentialthinking", fetch = repo + "fetch", git = repo + "git",
                    time = repo + "time";
  const CatalogEntry entries[] = {
      {"filesystem", "Read and write files inside the folders you list in its arguments.", "stdio", "npx",
       {"-y", "@modelcontextprotocol/server-filesystem", "."}, std::nullopt, {}, {}, filesystem},
      {"memory", "A small knowledge graph the agent can keep between sessions.", "stdio", "npx",
       {"-y", "@modelcontextprotocol/server-memory"}, std::nullopt, {}, {}, memory},
      {"sequential-thinking", "A structured tool for working through a problem step by step.", "stdio", "npx",
       {"-y", "@modelcontextprotocol/server-sequential-thinking"}, std::nullopt, {}, {}, thinking},
      {"fetch", "Download web pages and turn them into text. Needs uv (uvx).", "stdio", "uvx", {"mcp-server-fetch"},
       std::nullopt, {}, {}, fetch},
      {"git", "Inspect and change local git repositories. Needs uv (uvx).", "stdio", "uvx", {"mcp-server-git"},
       std::nullopt, {}, {}, git},
      {"sqlite", "Query a local SQLite database; set its path in the arguments. Needs uv (uvx).", "stdio", "uvx",
       {"mcp-server-sqlite", "--db-path", "data.sqlite"}, std::nullopt, {}, {},
       "https://github.com/modelcontextprotocol/servers-archived/tree/main/src/sqlite"},
      {"time", "Current time and time zone conversion. Needs uv (uvx).", "stdio", "uvx", {"mcp-server-time"}, std::nullopt,
       {}, {}, time},
      {"apple-apps",
       "Drive Mail, Calendar, Notes, Finder, Safari and other Mac apps with AppleScript and JavaScript for "
       "Automation. macOS only. The first time it controls an app, macOS asks whether Pellakin may: allow it in "
       "System Settings > Privacy & Security > Automation (some actions also need Accessibility).",
       "stdio", "npx", {"-y", "@steipete/macos-automator-mcp"}, std::nullopt, {}, {},
       "https://github.com/steipete/macos-automator-mcp"},
      {"brave-search", "Web search through the Brave Search API.", "stdio", "npx", {"-y", "@brave/brave-search-mcp-server"},
       std::nullopt, {"BRAVE_API_KEY"}, {}, "https://github.com/brave/brave-search-mcp-server"},
      {"notion", "Read and edit the Notion pages an integration token can see.", "stdio", "npx",
       {"-y", "@notionhq/notion-mcp-server"}, std::nullopt, {"NOTION_TOKEN"}, {},
       "https://github.com/makenotion/notion-mcp-server"},
      {"firecrawl", "Scrape and crawl websites through Firecrawl.", "stdio", "npx", {"-y", "firecrawl-mcp"}, std::nullopt,
       {"FIRECRAWL_API_KEY"}, {}, "https://github.com/firecrawl/firecrawl-mcp-server"},
      {"tavily", "Web search and extraction through Tavily.", "stdio", "npx", {"-y", "tavily-mcp"}, std::nullopt,
       {"TAVILY_API_KEY"}, {}, "https://github.com/tavily-ai/tavily-mcp"},
      {"sentry", "Look up Sentry issues and events.", "stdio", "npx", {"-y", "@sentry/mcp-server"}, std::nullopt,
       {"SENTRY_ACCESS_TOKEN"}, {}, "https://github.com/getsentry/sentry-mcp"},
      {"github", "GitHub's hosted server: repositories, issues and pull requests. Use `Bearer <token>`.", "http",
       std::nullopt, {}, "https://api.githubcopilot.com/mcp/", {}, {"Authorization"},
       "https://github.com/github/github-mcp-server"},
      {"context7", "Up-to-date library documentation.", "http", std::nullopt, {}, "https://mcp.context7.com/mcp", {}, {},
       "https://github.com/upstash/context7"},
      {"cloudflare-docs", "Search the Cloudflare documentation.", "http", std::nullopt, {},
       "https://docs.mcp.cloudflare.com/mcp", {}, {}, "https://github.com/cloudflare/mcp-server-cloudflare"},
  };
  Json out = Json::array();
  for (const auto& e : entries) out.push_back(record::to_json<CatalogEntry>(e, catalog_entry_fields));
  return out;
}

Result<BlockingJob> list_mcp_catalog_command(const dispatch::CommandContext&, const dispatch::Args&) {
  return BlockingJob([]() -> CommandReply { return json::write(mcp_catalog_json()); });
}

Result<BlockingJob> list_mcp_servers_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return BlockingJob([core = ctx.core]() -> CommandReply {
    auto servers = load_mcp_servers(*core);
    if (!servers) return std::unexpected(servers.error());
    Json out = Json::array();
    for (const auto& s : *servers) out.push_back(mcp_server_masked_json(s));
    return json::write(out);
  });
}

Result<BlockingJob> save_mcp_server_command(const dispatch::CommandContext& ctx, McpServerInput input) {
  return BlockingJob([core = ctx.core, input = std::move(input)]() -> CommandReply {
    auto stored = store_mcp_server(*core, input);
    if (!stored) return std::unexpected(stored.error());
    Json reply = mcp_server_masked_json(*stored);
    if (stored->url)
      if (auto held = own_server_saved(*core, *stored->url)) reply["notice"] = *held;
    return json::write(reply);
  });
}

Result<BlockingJob> delete_mcp_server_command(const dispatch::CommandContext& ctx, dispatch::TextIdRequest r) {
  return BlockingJob([core = ctx.core, id = std::move(r.id)]() -> CommandReply {
    if (auto r = remove_mcp_server(*core, id); !r) return std::unexpected(r.error());
    return std::string("null");
  });
}

Result<BlockingJob> set_agent_mcp_command(const dispatch::CommandContext& ctx, dispatch::AgentNamesRequest r) {
  return BlockingJob(
      [core = ctx.core, agent_id = std::move(r.agent_id), ids = std::move(r.names)]() -> CommandReply {
        return agent::reply_agent(agent_mcp_update(*core, agent_id, ids));
      });
}

rt::Task<dispatch::CommandReply> probe_mcp_server_command(dispatch::CommandContext ctx, dispatch::TextIdRequest r) {
  core::CorePtr core = ctx.core;
  auto job = [&]() -> CommandReply {
    auto loaded = core->with_db([&](sqlite::Database& db) { return load_mcp_server(db, r.id); });
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return fail("Unknown MCP server");
    McpServer server = std::move(**loaded);
    if (auto store = core->vault.with([](auto& s) { return s; })) fill_server_secrets(*store, server);
    return json::write(probe_result_json(probe_server(server, core->data_dir)));
  };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace pellakin::mcp
