#include "engine/src/ipc/swarm_family.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/cloud/merge_checks.hpp"
#include "engine/src/cloud/swarm_caller.hpp"
#include "engine/src/cloud/swarm_integrate.hpp"
#include "engine/src/cloud/swarm_spawn.hpp"
#include "engine/src/core/agents.hpp"

namespace pellakin::ipc {
namespace {

Json swarm_reply(Result<Json> answer) {
  if (!answer) return Json{{"error", answer.error()}};
  Json reply = Json::object();
  reply["result"] = std::move(*answer);
  return reply;
}

rt::Task<Result<Json>> swarm_status_answer(core::CorePtr core, cloud::SwarmStatus request) {
  auto parent = cloud::check_swarm_caller(*core, request.agent, request.task);
  if (!parent) co_return std::unexpected(parent.error());
  auto listing_run = cloud::swarm_child_changes(core, request.agent, *parent);
  auto listing = co_await std::move(listing_run);
  if (!listing) co_return std::unexpected(listing.error());
  co_return cloud::swarm_listing_json(*listing);
}

rt::Task<Result<Json>> swarm_integrate_answer(core::CorePtr core, cloud::SwarmIntegrate request) {
  auto parent = cloud::check_swarm_caller(*core, request.agent, request.task);
  if (!parent) co_return std::unexpected(parent.error());
  auto merging = cloud::integrate_swarm_children(core, request.agent, *parent, request.thread_ids);
  auto outcome = co_await std::move(merging);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (outcome->applied && request.task) cloud::mark_merge_check(*core, *request.task);
  co_return cloud::swarm_integration_json(*outcome);
}

}  // namespace

rt::Task<Json> answer_swarm_line(core::CorePtr core, Json request) {
  auto parsed = cloud::parse_swarm_request(request);
  if (!parsed) co_return Json{{"error", std::move(parsed.error())}};
  if (auto* enabled = std::get_if<cloud::SwarmEnabled>(&*parsed)) {
    auto agent = core::get_agent(*core, enabled->agent);
    co_return Json{{"result", agent && cloud::swarm_allowed(*core, *agent)}};
  }
  Result<Json> answer;
  if (auto* spawn = std::get_if<cloud::SwarmSpawn>(&*parsed)) {
    auto spawning = cloud::spawn_swarm_jobs(core, std::move(*spawn));
    answer = co_await std::move(spawning);
  } else if (auto* status = std::get_if<cloud::SwarmStatus>(&*parsed)) {
    auto listing = swarm_status_answer(core, std::move(*status));
    answer = co_await std::move(listing);
  } else {
    auto merging = swarm_integrate_answer(core, std::get<cloud::SwarmIntegrate>(std::move(*parsed)));
    answer = co_await std::move(merging);
  }
  co_return swarm_reply(std::move(answer));
}

}  // namespace pellakin::ipc
