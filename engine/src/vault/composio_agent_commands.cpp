#include "engine/src/vault/composio_agent_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/vault/composio_catalogue.hpp"
#include "engine/src/vault/composio_client.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::vault {
namespace {

using dispatch::CommandReply;

constexpr std::size_t most_composio_tools = 30;

Result<std::string> picked_text(const Json& v, std::string_view field) {
  if (!v.is_string()) return fail(fmt::format("invalid type for field `{}`: expected a string", field));
  return v.get<std::string>();
}

Result<PickedTool> read_picked_tool(const Json& v) {
  PickedTool tool;
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) return fail(fmt::format("invalid length {}, expected 2 or 3 elements", v.size()));
    auto slug = picked_text(v[0], "slug");
    if (!slug) return std::unexpected(slug.error());
    auto toolkit = picked_text(v[1], "toolkit");
    if (!toolkit) return std::unexpected(toolkit.error());
    tool.slug = *slug;
    tool.toolkit = *toolkit;
    if (v.size() == 3 && !v[2].is_null()) {
      auto mode = picked_text(v[2], "mode");
      if (!mode) return std::unexpected(mode.error());
      tool.mode = *mode;
    }
    return tool;
  }
  if (!v.is_object()) return fail("invalid type: expected a tool object");
  for (auto [name, field] : {std::pair{"slug", &tool.slug}, {"toolkit", &tool.toolkit}}) {
    auto m = v.find(name);
    if (m == v.end()) return fail(fmt::format("missing field `{}`", name));
    auto text = picked_text(*m, name);
    if (!text) return std::unexpected(text.error());
    *field = *text;
  }
  if (auto m = v.find("mode"); m != v.end() && !m->is_null()) {
    auto mode = picked_text(*m, "mode");
    if (!mode) return std::unexpected(mode.error());
    tool.mode = *mode;
  }
  return tool;
}

std::optional<agent::Agent> composio_agent_record(core::Core& core, const std::string& id) {
  return core::get_agent(core, id);
}

}  // namespace

Result<std::vector<PickedTool>> read_picked_tools(const Json& value) {
  if (!value.is_array()) return fail("invalid type: expected a sequence");
  std::vector<PickedTool> tools;
  for (const auto& e : value) {
    auto tool = read_picked_tool(e);
    if (!tool) return std::unexpected(tool.error());
    tools.push_back(std::move(*tool));
  }
  return tools;
}

std::string agent_composio_view_json(core::Core& core, const std::string& agent_id, const AgentConfig& config) {
  auto agent = composio_agent_record(core, agent_id);
  bool may_use = agent && agent::claude_can_write(*agent);
  std::optional<std::string> error = config.error;
  if (!error && !may_use && !config.tools.empty()) error = "Composio works with Claude agents that are not read-only";
  Json o = Json::object();
  o["agentId"] = agent_id;
  o["tools"] = agent_tool_rows_json(config.tools);
  o["allowReads"] = config.allow_reads;
  o["sessionId"] = config.session_id ? Json(*config.session_id) : Json(nullptr);
  o["ready"] = may_use && session_is_current(config) && composio_enabled(core);
  o["error"] = error ? Json(*error) : Json(nullptr);
  return json::write(o);
}

Result<dispatch::BlockingJob> composio_agent_command(const dispatch::CommandContext& ctx, dispatch::AgentRequest r) {
  return dispatch::BlockingJob([core = ctx.core, id = std::move(r.agent_id)]() -> CommandReply {
    if (!composio_agent_record(*core, id)) return fail("agent not found");
    return agent_composio_view_json(*core, id, composio_agent_session(*core, id));
  });
}

rt::Task<CommandReply> set_agent_composio_command(dispatch::CommandContext ctx, AgentComposioChoice choice) {
  auto core = ctx.core;
  const std::string& id = choice.agent_id;
  auto agent = composio_agent_record(*core, id);
  if (!agent) co_return fail("agent not found");
  AgentConfig config = composio_agent_session(*core, id);

  std::vector<std::string> allow_reads = choice.allow_reads.value_or(config.allow_reads);
  for (auto& kit : allow_reads) {
    kit = text::ascii_lower(kit);
    if (!valid_composio_slug(kit)) co_return fail("Invalid toolkit");
  }
  std::vector<PickedTool> tools;
  for (auto& tool : choice.tools) {
    bool seen = std::any_of(tools.begin(), tools.end(), [&](const PickedTool& t) { return t.slug == tool.slug; });
    if (!seen) tools.push_back(std::move(tool));
  }

  if (tools.empty()) {
    if (auto session = config.session_id) {
      auto key_task = composio_key(core);
      auto key = co_await std::move(key_task);
      if (key) {
        auto dropped_task = composio_curl(core, *key, "DELETE", "/tool_router/session/" + *session, std::nullopt);
        auto dropped = co_await std::move(dropped_task);
        (void)dropped;  // the choice is gone whatever the service says
      }
    }
    AgentConfig empty;
    empty.allow_reads = allow_reads;
    if (auto saved = save_composio_session(*core, id, empty); !saved) co_return std::unexpected(saved.error());
    co_return agent_composio_view_json(*core, id, empty);
  }

  if (agent->access == "readonly") co_return fail("Read-only agents cannot use Composio");
  if (!agent::claude_can_write(*agent)) co_return fail("Composio works with Claude agents only");
  if (tools.size() > most_composio_tools) {
    co_return fail(fmt::format("Pick at most {} Composio tools per agent", most_composio_tools));
  }
  for (const auto& tool : tools) {
    if (!valid_composio_slug(tool.slug) || !valid_composio_slug(tool.toolkit)) co_return fail("Invalid tool");
    for (std::string_view meta : kComposioMetaTools) {
      if (tool.slug == meta) co_return fail(fmt::format("{} cannot be picked", tool.slug));
    }
    if (tool.mode && *tool.mode != "allow" && *tool.mode != "ask" && *tool.mode != "deny") {
      co_return fail("Invalid tools mode");
    }
  }
  auto key_task = composio_key(core);
  auto key = co_await std::move(key_task);
  if (!key) co_return std::unexpected(key.error());

  std::vector<AgentToolRow> rows;
  for (const auto& tool : tools) {
    std::string kit = text::ascii_lower(tool.toolkit);
    auto fetched_task = fetch_toolkit_tools(core, kit, false);
    auto fetched = co_await std::move(fetched_task);
    if (!fetched) co_return std::unexpected(fetched.error());
    auto found = std::find_if(fetched->begin(), fetched->end(), [&](const ComposioTool& t) { return t.slug == tool.slug; });
    if (found == fetched->end()) co_return fail(fmt::format("Unknown Composio tool: {}", tool.slug));
    std::string mode;
    if (tool.mode) {
      mode = *tool.mode;
    } else if (auto before = std::find_if(config.tools.begin(), config.tools.end(),
                                          [&](const AgentToolRow& r) { return r.slug == tool.slug; });
               before != config.tools.end()) {
      mode = before->mode;
    } else {
      bool allowed = found->kind == "read" && std::find(allow_reads.begin(), allow_reads.end(), kit) != allow_reads.end();
      mode = allowed ? "allow" : "ask";
    }
    rows.push_back(AgentToolRow{tool.slug, kit, mode});
  }

  config.tools = std::move(rows);
  config.allow_reads = std::move(allow_reads);
  if (!(config.session_id && config.session_for == tools_signature(config.tools))) {
    auto made_task = composio_session(core, *key, config);
    auto made = co_await std::move(made_task);
    if (!made) {
      config.error = made.error();
      if (auto saved = save_composio_session(*core, id, config); !saved) co_return std::unexpected(saved.error());
      co_return std::unexpected(made.error());
    }
  }
  if (auto saved = save_composio_session(*core, id, config); !saved) co_return std::unexpected(saved.error());
  co_return agent_composio_view_json(*core, id, config);
}

}  // namespace pellakin::vault
