#pragma once
// The team requests on ipc.sock: an agent posts to the channel it works in or reads it, sends a
// file of its workspace to another agent, or creates a teammate. Each starts with the caller
// check (known agent, agent messaging on) and is answered {"result": ...} or {"error": ...}.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::ipc {

struct ChannelPostRequest {
  std::string agent;
  int64_t channel = 0;
  std::string content;
};
struct ChannelHistoryRequest {
  std::string agent;
  int64_t channel = 0;
  std::optional<int64_t> limit;
};
// `refused`: what the bridge's tool of the same name refuses in these texts, with its words (a
// NUL in a path, a model no program could be started with).
struct SendFileRequest {
  std::string agent;
  std::string to;
  std::string path;
  std::optional<std::string> note;
  std::optional<std::string> refused;
};
struct CreateAgentRequest {
  std::string agent;
  std::string name;
  std::optional<std::string> instructions, provider, model, task;
  std::optional<std::string> refused;
};

using TeamRequest = std::variant<ChannelPostRequest, ChannelHistoryRequest, SendFileRequest, CreateAgentRequest>;

// The request an object names by its "op"; unknown keys are skipped and null optionals are
// none. A missing or mistyped key is named as a command's arguments name it, and is the line's
// answer: no other family reads these ops.
Result<TeamRequest> read_team_request(const Json& object);
bool is_team_request_op(std::string_view op);

// The answer object, with exactly one of `result` and `error`.
Json agent_send(core::Core& core, const TeamRequest& request, int64_t now_ms);

// The bodies, after the caller check.
Result<Json> send_file_body(core::Core& core, const agent::Agent& caller, const SendFileRequest& request,
                            int64_t now_ms);
Result<Json> create_agent_body(core::Core& core, const agent::Agent& caller, const CreateAgentRequest& request,
                               int64_t now_ms);

}  // namespace pellakin::ipc
