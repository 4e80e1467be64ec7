#include "engine/src/ipc/team_requests.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/src/channels/channel_tools.hpp"
#include "engine/src/ipc/backend.hpp"
#include "engine/src/mcp/tool_args.hpp"

namespace pellakin::ipc {
namespace {

// One object's fields, read the way every team request reads them.
struct TeamFields {
  const Json& object;

  Result<std::string> text(const char* key) const {
    auto it = object.find(key);
    if (it == object.end()) return failf("missing field `{}`", key);
    if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
    return it->get<std::string>();
  }
  Result<std::optional<std::string>> opt_text(const char* key) const {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(json::invalid_type(*it, "a string"));
    return std::optional<std::string>(it->get<std::string>());
  }
  static Result<int64_t> count_of(const Json& value) {
    auto n = json::as_int64(value);
    if (!n || *n < 0) return fail(json::invalid_type(value, "a non-negative integer"));
    return *n;
  }
  Result<int64_t> count(const char* key) const {
    auto it = object.find(key);
    if (it == object.end()) return failf("missing field `{}`", key);
    return count_of(*it);
  }
  Result<std::optional<int64_t>> opt_count(const char* key) const {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<int64_t>();
    auto n = count_of(*it);
    if (!n) return std::unexpected(n.error());
    return std::optional<int64_t>(*n);
  }
};

// An agent program may speak to the socket without the bridge: the tool's checks hold here too.
std::optional<std::string> tool_refusal(std::string_view tool, const Json& object) {
  auto ok = mcp::check_tool_request(tool, object);
  if (ok) return std::nullopt;
  return std::move(ok.error());
}

#define TEAM_TAKE(slot, expr)                          \
  do {                                                 \
    auto taken_value = (expr);                         \
    if (!taken_value) return std::unexpected(taken_value.error()); \
    slot = std::move(*taken_value);                    \
  } while (0)

Result<TeamRequest> read_fields(const TeamFields& f, std::string_view op) {
  if (op == "channel_post") {
    ChannelPostRequest r;
    TEAM_TAKE(r.agent, f.text("agent"));
    TEAM_TAKE(r.channel, f.count("channel"));
    TEAM_TAKE(r.content, f.text("content"));
    return r;
  }
  if (op == "channel_history") {
    ChannelHistoryRequest r;
    TEAM_TAKE(r.agent, f.text("agent"));
    TEAM_TAKE(r.channel, f.count("channel"));
    TEAM_TAKE(r.limit, f.opt_count("limit"));
    return r;
  }
  if (op == "send_file") {
    SendFileRequest r;
    TEAM_TAKE(r.agent, f.text("agent"));
    TEAM_TAKE(r.to, f.text("to"));
    TEAM_TAKE(r.path, f.text("path"));
    TEAM_TAKE(r.note, f.opt_text("note"));
    r.refused = tool_refusal(op, f.object);
    return r;
  }
  CreateAgentRequest r;
  TEAM_TAKE(r.agent, f.text("agent"));
  TEAM_TAKE(r.name, f.text("name"));
  TEAM_TAKE(r.instructions, f.opt_text("instructions"));
  TEAM_TAKE(r.provider, f.opt_text("provider"));
  TEAM_TAKE(r.model, f.opt_text("model"));
  TEAM_TAKE(r.task, f.opt_text("task"));
  r.refused = tool_refusal(op, f.object);
  return r;
}

#undef TEAM_TAKE

struct TeamBodies {
  core::Core& core;
  const agent::Agent& caller;
  int64_t now_ms;

  Result<Json> operator()(const ChannelPostRequest& r) const {
    return channels::agent_channel_post(core, caller, r.channel, r.content, now_ms);
  }
  Result<Json> operator()(const ChannelHistoryRequest& r) const {
    return channels::agent_channel_history(core, caller, r.channel, r.limit);
  }
  Result<Json> operator()(const SendFileRequest& r) const {
    if (r.refused) return fail(*r.refused);
    return send_file_body(core, caller, r, now_ms);
  }
  Result<Json> operator()(const CreateAgentRequest& r) const {
    if (r.refused) return fail(*r.refused);
    return create_agent_body(core, caller, r, now_ms);
  }
};

}  // namespace

bool is_team_request_op(std::string_view op) {
  return op == "channel_post" || op == "channel_history" || op == "send_file" || op == "create_agent";
}

Result<TeamRequest> read_team_request(const Json& object) {
  if (!object.is_object()) return fail("invalid type: expected an object");
  auto op = object.find("op");
  if (op == object.end()) return fail("missing field `op`");
  if (!op->is_string() || !is_team_request_op(op->get_ref<const std::string&>()))
    return fail("unknown variant, expected one of `channel_post`, `channel_history`, `send_file`, `create_agent`");
  return read_fields(TeamFields{object}, op->get_ref<const std::string&>());
}

Json agent_send(core::Core& core, const TeamRequest& request, int64_t now_ms) {
  const std::string& agent = std::visit([](const auto& r) -> const std::string& { return r.agent; }, request);
  Result<Json> outcome = [&]() -> Result<Json> {
    auto caller = load_messaging_agent(core, agent);
    if (!caller) return std::unexpected(caller.error());
    return std::visit(TeamBodies{core, *caller, now_ms}, request);
  }();
  Json reply = Json::object();
  if (outcome) reply["result"] = std::move(*outcome);
  else reply["error"] = std::move(outcome.error());
  return reply;
}

}  // namespace pellakin::ipc
