#include "engine/src/cloud/swarm_request.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace pellakin::cloud {
namespace {

constexpr std::string_view ops[] = {"swarm_enabled", "swarm_spawn", "swarm_status", "swarm_integrate"};

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<int64_t> read_i64(const Json& v) {
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
    return v.get<int64_t>();
  }
  if (v.is_number_unsigned()) return fail(json::invalid_value(v, "i64"));
  return fail(json::invalid_type(v, "i64"));
}

Result<std::string> required_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return failf("missing field `{}`", key);
  return read_string(*it);
}

Result<std::optional<int64_t>> optional_i64(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<int64_t>();
  auto v = read_i64(*it);
  if (!v) return std::unexpected(v.error());
  return std::optional<int64_t>(*v);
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
  auto title = required_string(v, "title");
  if (!title) return std::unexpected(title.error());
  auto prompt = required_string(v, "prompt");
  if (!prompt) return std::unexpected(prompt.error());
  return SwarmJob{*title, *prompt};
}

Result<std::vector<SwarmJob>> read_jobs(const Json& obj) {
  auto it = obj.find("jobs");
  if (it == obj.end()) return fail("missing field `jobs`");
  if (!it->is_array()) return fail(json::invalid_type(*it, "a sequence"));
  std::vector<SwarmJob> jobs;
  for (const auto& j : *it) {
    auto job = read_job(j);
    if (!job) return std::unexpected(job.error());
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

Result<std::optional<std::vector<int64_t>>> read_thread_ids(const Json& obj) {
  auto it = obj.find("threadIds");
  if (it == obj.end() || it->is_null()) return std::optional<std::vector<int64_t>>();
  if (!it->is_array()) return fail(json::invalid_type(*it, "a sequence"));
  std::vector<int64_t> ids;
  for (const auto& v : *it) {
    auto id = read_i64(v);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return std::optional(std::move(ids));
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
  auto agent = required_string(value, "agent");
  if (!agent) return std::unexpected(agent.error());
  if (op == "swarm_enabled") return SwarmEnabled{*agent};
  if (op == "swarm_spawn") {
    auto jobs = read_jobs(value);
    if (!jobs) return std::unexpected(jobs.error());
    auto task = optional_i64(value, "task");
    if (!task) return std::unexpected(task.error());
    return SwarmSpawn{*agent, std::move(*jobs), *task};
  }
  if (op == "swarm_status") {
    auto task = optional_i64(value, "task");
    if (!task) return std::unexpected(task.error());
    return SwarmStatus{*agent, *task};
  }
  auto ids = read_thread_ids(value);
  if (!ids) return std::unexpected(ids.error());
  auto task = optional_i64(value, "task");
  if (!task) return std::unexpected(task.error());
  return SwarmIntegrate{*agent, std::move(*ids), *task};
}

bool swarm_possible(const agent::AgentCoding& coding) {
  return coding.enabled && coding.workspace_mode == "worktree" && coding.parallel_runs >= 2;
}

}  // namespace pellakin::cloud
