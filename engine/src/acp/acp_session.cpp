#include "engine/src/acp/acp_session.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/src/acp/acp_options.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/turn/stream/live_delta.hpp"
#include "engine/src/turn/launch/mcp_session.hpp"
#include "engine/src/turn/provider_turn.hpp"
#include "versions.hpp"

namespace pellakin::acp {
namespace {

bool capability(const Json& init, const char* pointer) {
  if (!init.is_object()) return false;
  auto p = Json::json_pointer(pointer);
  if (!init.contains(p)) return false;
  const Json& v = init.at(p);
  return v.is_boolean() && v.get<bool>();
}

Json session_mcp_servers(AcpClient& client) {
  bool http = capability(client.capabilities, "/agentCapabilities/mcpCapabilities/http");
  std::vector<mcp::McpServer> servers = client.mcp_servers;
  mcp::fill_server_secrets(*client.core, servers);  // their env and header values, from the secret store
  servers = turn::resolve_mcp_server_secrets(*client.core, std::move(servers));
  servers = turn::apply_run_mcp_bearer(turn::run_mcp_token_of(*client.core, client.task.id), std::move(servers));
  if (client.walled && !client.outside_bridge) {
    client.outside_bridge = turn::outside_bridge(*client.core, client.agent, client.task.id,
                                                 turn::acp_bridged_servers(servers, client.agent.access, http));
    if (client.outside_bridge)
      for (const auto& left_out : client.outside_bridge->notices) turn::post_turn_note(client.reply, left_out);
  }
  return turn::acp_mcp_servers(servers, client.agent.access, http, client.walled, client.outside_bridge);
}

std::vector<AttachmentFile> task_attachment_files(AcpClient& client) {
  auto rows = client.core->with_db(
      [&](sqlite::Database& db) { return chat::load_task_attachments(db, client.task.id); });
  std::vector<AttachmentFile> files;
  if (!rows) return files;
  for (const auto& a : *rows) {
    files.push_back({chat::attachment_file_path(client.core->data_dir, a).string(), a.mime, a.kind, a.size});
  }
  return files;
}

void expire_session(AcpClient& client) {
  turn::note_session_expired(*client.core, client.agent.id, client.task.thread_id);
}

}  // namespace

Json initialize_params() {
  Json fs = Json::object();
  fs["readTextFile"] = true;
  fs["writeTextFile"] = true;
  Json caps = Json::object();
  caps["fs"] = std::move(fs);
  caps["terminal"] = false;
  Json info = Json::object();
  info["name"] = "pellakin";
  info["version"] = engine_version;
  Json params = Json::object();
  params["clientCapabilities"] = std::move(caps);
  params["clientInfo"] = std::move(info);
  params["protocolVersion"] = protocol_version;
  return params;
}

void acp_set_session_id(AcpClient& client, std::string id) {
  client.session_id = id;
  client.reply.unsaved().save_session(*client.core, client.task, std::move(id));
}

rt::Task<AcpResult<Json>> acp_session_setup(AcpClient& client, const std::optional<std::string>& preamble,
                                            const turn::TurnInput& input, CancelSignal* stop) {
  auto init = co_await acp_request(client, "initialize", initialize_params(), setup_limit, "initialize", stop);
  if (!init) co_return std::unexpected(init.error());
  if (init->is_object()) {
    auto v = init->find("protocolVersion");
    bool other = v != init->end() && v->is_number_integer() &&
                 !(v->is_number_unsigned() ? v->get<uint64_t>() == 1 : v->get<int64_t>() == 1);
    if (other) {
      co_return std::unexpected(AcpError::refused(
          fmt::format("it speaks ACP version {}, Pellakin speaks {}", json::write(*v), protocol_version)));
    }
  }
  client.capabilities = *init;
  Json mcp_servers = session_mcp_servers(client);

  Json session_answer;
  bool resumed = false;
  const auto& saved = client.agent.session_id;
  if (saved && capability(client.capabilities, "/agentCapabilities/loadSession")) {
    Json params = Json::object();
    params["cwd"] = client.agent.workspace;
    params["mcpServers"] = mcp_servers;
    params["sessionId"] = *saved;
    client.loading = true;
    auto loaded = co_await acp_request(client, "session/load", std::move(params), setup_limit, "session/load", stop);
    client.loading = false;
    if (loaded) {
      acp_set_session_id(client, *saved);
      session_answer = std::move(*loaded);
      resumed = true;
    } else if (loaded.error().kind == AcpError::Kind::Agent && loaded.error().code != -32000) {
      // The replayed figures belong to a session that is gone.
      client.usage = AcpUsageFigures{};
      expire_session(client);
    } else {
      co_return std::unexpected(loaded.error());
    }
  }
  // An agent that cannot load sessions never kept the saved one: each turn starts a new session,
  // and saying it expired before every message would only be noise.
  if (!resumed) {
    Json params = Json::object();
    params["cwd"] = client.agent.workspace;
    params["mcpServers"] = mcp_servers;
    auto created = co_await acp_request(client, "session/new", std::move(params), setup_limit, "session/new", stop);
    if (!created) co_return std::unexpected(created.error());
    auto id = created->is_object() ? created->find("sessionId") : created->end();
    if (!created->is_object() || id == created->end() || !id->is_string()) {
      co_return std::unexpected(AcpError::refused("the agent returned no session id"));
    }
    acp_set_session_id(client, id->get<std::string>());
    session_answer = std::move(*created);
  }

  if (auto options = co_await apply_session_options(client, session_answer, resumed); !options) {
    co_return std::unexpected(options.error());
  }

  Json text_block = Json::object();
  text_block["type"] = "text";
  text_block["text"] = !resumed && preamble ? fmt::format("{}\n\n{}", *preamble, input.prompt) : input.prompt;
  Json blocks = Json::array();
  blocks.push_back(std::move(text_block));
  bool images = prompt_capability(client.capabilities, "image");
  bool embedded = prompt_capability(client.capabilities, "embeddedContext");
  if (images || embedded) {
    auto files = task_attachment_files(client);
    auto job = [&] { return build_attachment_blocks(files, images, embedded); };
    if (auto extra = co_await rt::run_blocking(job)) {
      for (auto& b : *extra) blocks.push_back(std::move(b));
    }
  }
  Json params = Json::object();
  params["prompt"] = std::move(blocks);
  params["sessionId"] = client.session_id.value_or("");
  client.last_activity = Clock::now();
  client.prompt_in_flight = true;
  auto answer = co_await acp_request(client, "session/prompt", std::move(params), std::nullopt, "session/prompt", stop);
  client.prompt_in_flight = false;
  co_return answer;
}

}  // namespace pellakin::acp
