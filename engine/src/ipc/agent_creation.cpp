// An agent adding a teammate: at most five an hour, never more access than its own.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent/create_agent.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/ipc/messaging.hpp"
#include "engine/src/ipc/team_requests.hpp"

namespace pellakin::ipc {
namespace {

constexpr std::size_t kCreationTextMaxBytes = 32'768;
constexpr std::size_t kCreationsPerHour = 5;
constexpr std::size_t kMaxAgents = 50;

// readonly and ask creators pass their own level on; everyone else gives "edit".
std::string creation_access(std::string_view creator_access) {
  auto level = parse_access(creator_access);
  if (level == Access::readonly) return "readonly";
  if (level == Access::ask) return "ask";
  return "edit";
}

}  // namespace

Result<Json> create_agent_body(core::Core& core, const agent::Agent& caller, const CreateAgentRequest& request,
                               int64_t now_ms) {
  if (request.task && text::trim(*request.task).size() > kCreationTextMaxBytes) return fail("text is longer than 32KB");
  if (request.instructions && request.instructions->size() > kCreationTextMaxBytes)
    return fail("text is longer than 32KB");
  auto created = core.ipc.creation_times.with([&](core::SendTimes& map) -> Result<agent::Agent> {
    auto& times = map[caller.id];
    std::erase_if(times, [&](int64_t t) { return now_ms - t >= hour_window_ms; });
    if (times.size() >= kCreationsPerHour) return fail("rate limit reached: at most 5 new agents per hour");
    auto agents = ipc::list_agents_cached(core);
    if (!agents) return std::unexpected(agents.error());
    if (agents->size() >= kMaxAgents) return fail("Agent limit reached");
    std::string_view wanted = text::trim(request.name);
    std::string lowered = text::to_lower(wanted);
    for (const auto& a : *agents)
      if (text::to_lower(a.name) == lowered) return failf("An agent named {} already exists", wanted);
    agent::NewAgent settings;
    settings.name = request.name;
    settings.provider = request.provider.value_or("claude");
    settings.model = request.model;
    settings.access = creation_access(caller.access);
    settings.requested_by_access = caller.access;
    settings.persona = request.instructions;
    settings.collab = false;
    auto made = agent::create_agent_record(core.shared_from_this(), settings);
    if (!made) return made;
    times.push_back(now_ms);
    return made;
  });
  if (!created) return std::unexpected(created.error());
  core::emit_agent_event(core, *created);
  if (request.task) {
    std::string_view task = text::trim(*request.task);
    if (!task.empty()) {
      auto queued = chat::queue_user_message(core, created->id, fmt::format("[from {}] {}", caller.name, task));
      if (!queued) return std::unexpected(queued.error());
    }
  }
  return Json(created->name);
}

}  // namespace pellakin::ipc
