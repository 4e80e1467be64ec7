#include "engine/src/cloud/swarm_request.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/request_members.hpp"

namespace pellakin::cloud {
namespace {

constexpr std::string_view ops[] = {"swarm_enabled", "swarm_spawn", "swarm_status", "swarm_integrate"};

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<SwarmJob> read_job(const Json& v) {
  if (v.is_array()) {
    if (v.size() < 2) return failf("invalid length {}, expected struct Job with 2 elements", v.size());
    if (v.size() > 2) return failf("invalid length {}, expected fewer elements in array", v.size());
    auto title = read_string(v[0]);
    if (!title) return std::unexpected(title.error());
    auto prompt = read_string(v[1]);
    if (!prompt) return std::unexpected(prompt.error());
    return SwarmJob{*title, *prompt};
  }
  if (!v.is_object()) return fail(json::invalid_type(v, "struct Job"));
  SwarmJob job;
  for (auto [key, out] : {std::pair{"title", &job.title}, std::pair{"prompt", &job.prompt}}) {
    auto it = v.find(key);
    if (it == v.end()) return failf("missing field `{}`", key);
    auto text = read_string(*it);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  return job;
}

// A job's own fault is told after the job's place in the list.
Result<std::vector<SwarmJob>> read_jobs(const dispatch::RequestMembers& members) {
  const Json* list = members.find("jobs");
  if (!list) return fail(members.missing("jobs"));
  if (!list->is_array()) return fail(members.wrong("jobs", json::invalid_type(*list, "a sequence")));
  std::vector<SwarmJob> jobs;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto job = read_job((*list)[i]);
    if (!job) return fail(members.wrong("jobs", fmt::format("job {}: {}", i + 1, job.error())));
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

Result<std::optional<std::vector<int64_t>>> read_thread_ids(const dispatch::RequestMembers& members) {
  const Json* list = members.find("threadIds");
  if (!list || list->is_null()) return std::optional<std::vector<int64_t>>();
  auto ids = dispatch::json_as_i64s(*list);
  if (!ids) return fail(members.wrong("threadIds", ids.error()));
  return std::optional(std::move(*ids));
}

}  // namespace

bool is_swarm_op(std::string_view op) { return std::find(std::begin(ops), std::end(ops), op) != std::end(ops); }

Result<SwarmRequest> parse_swarm_request(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "internally tagged enum SwarmRequest"));
  auto op_it = value.find("op");
  if (op_it == value.end()) return fail("missing field `op`");
  if (!op_it->is_string()) return fail(json::invalid_type(*op_it, "variant identifier"));
  std::string op = op_it->get<std::string>();
  if (!is_swarm_op(op)) {
    return failf("unknown variant `{}`, expected one of `swarm_enabled`, `swarm_spawn`, `swarm_status`, "
                 "`swarm_integrate`",
                 op);
  }
  // The request's members are named as a command's arguments name them.
  const dispatch::RequestMembers members(value, op);
  auto agent = members.text("agent");
  if (!agent) return std::unexpected(agent.error());
  if (op == "swarm_enabled") return SwarmEnabled{*agent};
  if (op == "swarm_spawn") {
    auto jobs = read_jobs(members);
    if (!jobs) return std::unexpected(jobs.error());
    auto task = members.opt_i64("task");
    if (!task) return std::unexpected(task.error());
    return SwarmSpawn{*agent, std::move(*jobs), *task};
  }
  if (op == "swarm_status") {
    auto task = members.opt_i64("task");
    if (!task) return std::unexpected(task.error());
    return SwarmStatus{*agent, *task};
  }
  auto ids = read_thread_ids(members);
  if (!ids) return std::unexpected(ids.error());
  auto task = members.opt_i64("task");
  if (!task) return std::unexpected(task.error());
  return SwarmIntegrate{*agent, std::move(*ids), *task};
}

bool swarm_possible(const agent::AgentCoding& coding) {
  return coding.enabled && coding.workspace_mode == "worktree" && coding.parallel_runs >= 2;
}

}  // namespace pellakin::cloud
