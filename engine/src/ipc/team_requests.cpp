#include "engine/src/ipc/team_requests.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "engine/src/channels/channel_tools.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/request_members.hpp"
#include "engine/src/ipc/backend.hpp"
#include "engine/src/mcp/tool_args.hpp"

namespace pellakin::ipc {
namespace {

using TeamFields = dispatch::RequestMembers;

// A count of a team request: a whole number of zero or more.
Result<std::optional<int64_t>> team_count(const TeamFields& f, const char* key, bool required) {
  const Json* value = f.find(key);
  if (!value || value->is_null()) {
    if (required) return fail(f.missing(key));
    return std::optional<int64_t>();
  }
  auto n = json::as_int64(*value);
  if (!n || *n < 0) return fail(f.wrong(key, json::invalid_type(*value, "a non-negative integer")));
  return n;
}

// An agent program may speak to the socket without the bridge: the tool's checks hold here too.
std::optional<std::string> tool_refusal(std::string_view tool, const Json& object) {
  auto ok = mcp::check_tool_request(tool, object);
  if (ok) return std::nullopt;
  return std::move(ok.error());
}

// A request's fields declared once: each key with the member it fills, read by the member's type
// (a text, an optional text, a count, an optional count).

Status take_team_member(const TeamFields& f, const char* key, record::Kind kind, void* member) {
  // Each failure is named as a command's arguments name a field.
  auto take = [&]<class T>(Result<T> value) -> Status {
    if (!value) return std::unexpected(std::move(value.error()));
    *static_cast<T*>(member) = std::move(*value);
    return {};
  };
  switch (kind) {
    case record::Kind::text: return take(f.text(key));
    case record::Kind::opt_text: return take(f.opt_text(key));
    case record::Kind::integer: {
      auto n = team_count(f, key, true);
      if (!n) return std::unexpected(std::move(n.error()));
      *static_cast<int64_t*>(member) = **n;
      return {};
    }
    case record::Kind::opt_integer: return take(team_count(f, key, false));
    default: break;  // kept out by team_readable
  }
  return {};
}

// Every field into a new request, in order; the first failure is the result.
template <class R, std::size_t N>
Result<R> read_team_fields(const TeamFields& f, const record::Field<R> (&fields)[N]) {
  R r;
  for (const auto& field : fields)
    if (auto ok = take_team_member(f, field.key.data(), field.kind, field.in(r)); !ok)
      return std::unexpected(std::move(ok.error()));
  return r;
}

// Only the four types above: a list with another one does not compile.
template <class R, std::size_t N>
consteval bool team_readable(const record::Field<R> (&fields)[N]) {
  using K = record::Kind;
  for (const auto& f : fields)
    if (f.kind != K::text && f.kind != K::opt_text && f.kind != K::integer && f.kind != K::opt_integer) return false;
  return true;
}

constexpr record::Field<ChannelPostRequest> channel_post_fields[] = {
    {"agent", &ChannelPostRequest::agent},
    {"channel", &ChannelPostRequest::channel},
    {"content", &ChannelPostRequest::content},
};
constexpr record::Field<ChannelHistoryRequest> channel_history_fields[] = {
    {"agent", &ChannelHistoryRequest::agent},
    {"channel", &ChannelHistoryRequest::channel},
    {"limit", &ChannelHistoryRequest::limit},
};
constexpr record::Field<SendFileRequest> send_file_fields[] = {
    {"agent", &SendFileRequest::agent},
    {"to", &SendFileRequest::to},
    {"path", &SendFileRequest::path},
    {"note", &SendFileRequest::note},
};
constexpr record::Field<CreateAgentRequest> create_agent_fields[] = {
    {"agent", &CreateAgentRequest::agent},
    {"name", &CreateAgentRequest::name},
    {"instructions", &CreateAgentRequest::instructions},
    {"provider", &CreateAgentRequest::provider},
    {"model", &CreateAgentRequest::model},
    {"task", &CreateAgentRequest::task},
};
static_assert(team_readable(channel_post_fields) && team_readable(channel_history_fields) &&
              team_readable(send_file_fields) && team_readable(create_agent_fields));

// A request whose texts the bridge's tool of the same name checks as well.
template <class R, std::size_t N>
Result<TeamRequest> read_checked_request(const Json& object, std::string_view op, const record::Field<R> (&fields)[N]) {
  auto r = read_team_fields(TeamFields{object, op}, fields);
  if (!r) return std::unexpected(std::move(r.error()));
  r->refused = tool_refusal(op, object);
  return std::move(*r);
}

template <class R>
Result<TeamRequest> as_team_request(Result<R> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

Result<TeamRequest> read_fields(const Json& object, std::string_view op) {
  const TeamFields f{object, op};
  if (op == "channel_post") return as_team_request(read_team_fields(f, channel_post_fields));
  if (op == "channel_history") return as_team_request(read_team_fields(f, channel_history_fields));
  if (op == "send_file") return read_checked_request(object, op, send_file_fields);
  return read_checked_request(object, op, create_agent_fields);
}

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
  return read_fields(object, op->get_ref<const std::string&>());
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
