// An agent adding a teammate: at most five an hour, never more access than its own.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent/create_agent.hpp"
#include "engine/src/agent_record/git_record.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wall.hpp"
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

// A walled maker's teammate works inside the maker's own roots: its workspace, as the engine
// recorded it, in a local agent's walls. Worktree chats work elsewhere, so such a maker makes none;
// nor does an agent of the service, whose walls give less than a local agent's (no home beyond its
// folders, or no ssh agent where it has the home).
Result<std::optional<agent::FolderGit>> walls_for_teammate(core::Core& core, const agent::Agent& maker,
                                                           const approvals::RunReach& own) {
  if (!approvals::walled(own)) return std::optional<agent::FolderGit>();
  if (approvals::connector_agent_class(core, maker.id) != approvals::ConnectorAgentClass::local)
    return fail("An agent of the service cannot make agents: their walls would be wider than its own; ask the user to "
                "make one");
  if (maker.coding.enabled && maker.coding.workspace_mode == "worktree")
    return fail("A sandboxed agent that works in worktrees cannot make agents; ask the user to make one");
  auto recorded = core.with_db([&](sqlite::Database& db) { return agent::recorded_git(db, maker.id); });
  if (!recorded) return fail(recorded.error().message);
  return std::optional(std::move(recorded->workspace));
}

}  // namespace

Result<Json> create_agent_body(core::Core& core, const agent::Agent& caller, const CreateAgentRequest& request,
                               int64_t now_ms) {
  if (request.task && text::trim(*request.task).size() > kCreationTextMaxBytes) return fail("text is longer than 32KB");
  if (request.instructions && request.instructions->size() > kCreationTextMaxBytes)
    return fail("text is longer than 32KB");
  // Read once: the walls, the instructions' mark and the first task's sender all take this reach.
  const approvals::RunReach own = approvals::calling_run_reach(core, caller);
  auto walled_in = walls_for_teammate(core, caller, own);
  if (!walled_in) return std::unexpected(walled_in.error());
  const std::string provider = request.provider.value_or("claude");
  // Only claude agents with edit access run in the sandbox of their own record.
  if (*walled_in && (provider != "claude" || creation_access(caller.access) != "edit"))
    return fail("A sandboxed agent can make only claude agents with edit access, which run in the sandbox too");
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
    settings.provider = provider;
    settings.model = request.model;
    settings.access = creation_access(caller.access);
    settings.requested_by_access = caller.access;
    settings.persona = request.instructions;
    // The run's words, not the user's: they steer the new agent's runs only while those reach no
    // further than the run that wrote them.
    settings.persona_writer_reach = own.grants;
    settings.collab = false;
    settings.walled_in = *walled_in;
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
      auto queued = chat::queue_user_message(core, created->id, fmt::format("[from {}] {}", text::one_line(caller.name), task),
                                             std::nullopt,
                                             approvals::task_sender_of(caller, own));
      if (!queued) return std::unexpected(queued.error());
    }
  }
  return Json(created->name);
}

}  // namespace pellakin::ipc
