#pragma once
// The agent operations on ipc.sock: an agent changes or forgets one of its own memories, posts
// to the owner's Telegram chats, or asks whether it may. One request line is read into an
// `AgentOp`, run once on the blocking pool, and answered {"result": ...} or {"error": ...}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::memory {

// `agent` is the agent the bridge speaks for.
struct MemoryUpdate {
  std::string agent;
  int64_t id = 0;
  std::string text;
  // What the calling run reaches, which the changed memory keeps; the socket fills it in.
  std::optional<int64_t> writer_reach;
};
struct MemoryForget {
  std::string agent;
  int64_t id = 0;
};
struct TelegramPost {
  std::string agent;
  std::string content;
  std::optional<std::string> path;
};
struct TelegramEnabled {
  std::string agent;
};

using AgentOp = std::variant<MemoryUpdate, MemoryForget, TelegramPost, TelegramEnabled>;

// "memory_update", "memory_forget", "telegram_post" or "telegram_enabled", byte for byte.
bool is_agent_op(std::string_view op);

// The operation an object names by its "op". Keys a variant does not know are skipped; a
// missing or mistyped field (an id with a fraction, in quotes or out of the signed 64-bit
// range) is named as a command's arguments name it; an object of no such op is "invalid
// request".
Result<AgentOp> read_agent_op(const Json& request);

// The agent's id, or "unknown calling agent" when it does not load.
Result<std::string> calling_agent_id(core::Core& core, std::string_view agent);

// The Telegram side of the operations, installed at opening by the Telegram module; unset, no
// agent may post.
struct TelegramOpHandlers {
  Result<Json> (*post)(core::Core&, const TelegramPost&) = nullptr;
  bool (*enabled)(core::Core&, std::string_view agent) = nullptr;
};
void set_telegram_op_handlers(const TelegramOpHandlers& handlers);

// The answer object of one read request; a failed read answers its error without running.
Json run_agent_op(core::Core& core, const Result<AgentOp>& op);

}  // namespace pellakin::memory
