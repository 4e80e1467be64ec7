#include "engine/src/memory/agent_op.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

#include "base/core/clock.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/dispatch_args/request_members.hpp"
#include "engine/src/memory/memory_changes.hpp"
#include "engine/src/memory/memory_rows.hpp"

namespace pellakin::memory {
namespace {

constexpr std::string_view unreadable = "invalid request";

std::optional<std::string> text_field(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json answer(Result<Json> outcome) {
  Json reply = Json::object();
  if (outcome) reply["result"] = std::move(*outcome);
  else reply["error"] = std::move(outcome.error());
  return reply;
}

std::atomic<decltype(TelegramOpHandlers::post)> telegram_post_handler{nullptr};
std::atomic<decltype(TelegramOpHandlers::enabled)> telegram_enabled_handler{nullptr};

struct Runner {
  core::Core& core;
  int64_t now_ms;

  // The agent, its rate and its ownership of the memory, in that order.
  Result<std::string> owner_of(std::string_view agent, int64_t memory_id) const {
    auto id = calling_agent_id(core, agent);
    if (!id) return id;
    if (auto ok = check_memory_rate(*id, now_ms); !ok) return std::unexpected(ok.error());
    if (auto found = find_agent_memory(core, *id, memory_id); !found) return std::unexpected(found.error());
    return id;
  }

  Result<Json> operator()(const MemoryUpdate& op) const {
    auto agent = owner_of(op.agent, op.id);
    if (!agent) return std::unexpected(agent.error());
    // The tool never changes what a memory's inclusion is.
    auto row = update_memory_row(core, op.id, op.text, std::nullopt, op.writer_reach);
    if (!row) return std::unexpected(row.error());
    record_memory_change(*agent, now_ms);
    return Json{{"id", row->id}, {"inclusion", row->inclusion}, {"text", row->text}};
  }

  Result<Json> operator()(const MemoryForget& op) const {
    auto agent = owner_of(op.agent, op.id);
    if (!agent) return std::unexpected(agent.error());
    if (auto gone = memory_delete_tombstone(core, op.id); !gone) return std::unexpected(gone.error());
    record_memory_change(*agent, now_ms);
    return Json("Memory forgotten");
  }

  Result<Json> operator()(const TelegramPost& op) const {
    if (auto post = telegram_post_handler.load()) return post(core, op);
    if (!core::get_agent(core, op.agent)) return fail("unknown calling agent");
    return fail("Telegram is not set up for this agent");
  }
  Result<Json> operator()(const TelegramEnabled& op) const {
    auto enabled = telegram_enabled_handler.load();
    return Json(enabled && enabled(core, op.agent));
  }
};

}  // namespace

void set_telegram_op_handlers(const TelegramOpHandlers& handlers) {
  telegram_post_handler.store(handlers.post);
  telegram_enabled_handler.store(handlers.enabled);
}

bool is_agent_op(std::string_view op) {
  return op == "memory_update" || op == "memory_forget" || op == "telegram_post" || op == "telegram_enabled";
}

Result<AgentOp> read_agent_op(const Json& request) {
  if (!request.is_object()) return fail(std::string(unreadable));
  auto op = text_field(request, "op");
  if (!op || !is_agent_op(*op)) return fail(std::string(unreadable));
  const dispatch::RequestMembers members(request, *op);
  auto agent = members.text("agent");
  if (!agent) return std::unexpected(agent.error());
  if (*op == "memory_update") {
    auto id = members.i64("id");
    if (!id) return std::unexpected(id.error());
    auto text = members.text("text");
    if (!text) return std::unexpected(text.error());
    return MemoryUpdate{std::move(*agent), *id, std::move(*text)};
  }
  if (*op == "memory_forget") {
    auto id = members.i64("id");
    if (!id) return std::unexpected(id.error());
    return MemoryForget{std::move(*agent), *id};
  }
  if (*op == "telegram_post") {
    auto content = members.text("content");
    if (!content) return std::unexpected(content.error());
    auto path = members.opt_text("path");
    if (!path) return std::unexpected(path.error());
    return TelegramPost{std::move(*agent), std::move(*content), std::move(*path)};
  }
  return TelegramEnabled{std::move(*agent)};
}

Result<std::string> calling_agent_id(core::Core& core, std::string_view agent) {
  auto found = core::get_agent(core, agent);
  if (!found) return fail("unknown calling agent");
  return found->id;
}

Json run_agent_op(core::Core& core, const Result<AgentOp>& op) {
  if (!op) return answer(std::unexpected(op.error()));
  return answer(std::visit(Runner{core, now_unix_ms()}, *op));
}

}  // namespace pellakin::memory
