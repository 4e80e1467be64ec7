#include "engine/src/cloud/cloud_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/core/clock.hpp"
#include "base/core/stable_sort.hpp"
#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/whole_integer.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent/agent_patch_command.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/cloud/cloud_jobs.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::cloud {
namespace {

constexpr record::Field<CloudPatch> cloud_patch_fields[] = {
    {"enabled", &CloudPatch::enabled},       {"provider", &CloudPatch::provider}, {"maxBoxes", &CloudPatch::max_boxes},
    {"maxMinutes", &CloudPatch::max_minutes}, {"secrets", &CloudPatch::secrets},   {"keyConsent", &CloudPatch::key_consent},
};

bool valid_cloud_secret(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "ALL" || name == "NONE") return false;
  if (!((name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::optional<int64_t> decimal_i64(std::string_view text) { return text::parse_integer<int64_t>(text); }

}  // namespace

Result<CloudPatch> read_cloud_patch(const Json& value) {
  CloudPatch p;
  auto r = record::json_reader<CloudPatch>("CloudPatch", p, cloud_patch_fields, json::fields::ArrayForm::every_field)
               .refuse_unknown_alone()
               .read(value);
  if (!r) return std::unexpected(r.error());
  return p;
}

Result<agent::Agent> set_agent_cloud_blocking(core::Core& core, const std::string& agent_id, const CloudPatch& patch) {
  auto stored = core.with_db([&](sqlite::Database& db) -> Result<agent::Agent> {
    auto loaded = agent::load_agent(db, agent_id);
    if (!loaded) return fail(loaded.error().message);
    if (!*loaded) return fail("agent not found");
    const agent::Agent& agent = **loaded;
    agent::AgentCloud cloud = agent.cloud;
    if (patch.enabled) cloud.enabled = *patch.enabled;
    if (patch.provider) {
      if (*patch.provider != "veskel" && *patch.provider != second_cloud_provider) {
        return failf("Unknown cloud provider: {}", text::quoted_value(*patch.provider));
      }
      cloud.provider = *patch.provider;
    }
    if (patch.max_boxes) {
      if (*patch.max_boxes < 1 || *patch.max_boxes > 5) return fail("Cloud boxes must be 1 to 5");
      cloud.max_boxes = *patch.max_boxes;
    }
    if (patch.max_minutes) {
      if (*patch.max_minutes < 5 || *patch.max_minutes > 180) return fail("Cloud minutes must be 5 to 180");
      cloud.max_minutes = *patch.max_minutes;
    }
    if (patch.secrets) {
      std::vector<std::string> names;
      for (const auto& raw : *patch.secrets) {
        std::string name(text::trim(raw));
        if (!valid_cloud_secret(name)) return failf("Invalid secret name: {}", text::quoted_value(name));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
      }
      if (names.size() > 10) return fail("At most 10 cloud secrets");
      cloud.secrets = std::move(names);
    }
    if (patch.key_consent) cloud.key_consent = *patch.key_consent;
    if (cloud.enabled) {
      if (agent.provider != "claude") return fail("Cloud runs only Claude agents");
      if (agent.computer.enabled) return fail(std::string(cloud_needs_no_computer));
      if (cloud.provider == second_cloud_provider) return fail(second_provider_text());
    }
    static const std::string sql =
        fmt::format("UPDATE agents SET cloud_json = ?2 WHERE id = ?1 RETURNING {}", agent::AGENT_COLUMNS);
    auto st = db.cached(sql);
    if (!st) return fail(st.error().message);
    auto row = agent::query_agent_row(**st, agent_id, agent::write_agent_cloud(cloud));
    if (!row) return fail(agent::is_no_rows(row.error()) ? std::string("agent not found") : row.error().message);
    return std::move(*row);
  });
  if (!stored) return stored;
  core::emit_agent_event(core, *stored);
  return stored;
}

Result<dispatch::BlockingJob> set_agent_cloud_command(const dispatch::CommandContext& ctx, agent::AgentPatch<CloudPatch> r) {
  return agent::agent_patch_command<CloudPatch>(ctx, std::move(r), set_agent_cloud_blocking);
}

Json cloud_status_boxes(core::Core& core, const std::vector<CloudBoxInfo>& boxes, int64_t now_ms) {
  LiveCloudJobs live;
  {
    auto locked = lock_cloud_jobs();
    live = locked.jobs;
  }
  struct Row {
    Json value;
    int64_t age = 0;
  };
  std::vector<Row> rows;
  for (const auto& info : boxes) {
    const LiveCloudJob* job = nullptr;
    if (auto it = live.find(info.box.name); it != live.end()) job = &it->second;
    std::optional<int64_t> created = info.created_at_ms;
    if (!created && job) created = job->started_at;
    Json age = nullptr;
    int64_t age_min = 0;
    if (created) {
      age_min = std::max<int64_t>(0, (now_ms - *created) / 60000);
      age = age_min;
    }
    Json agent_id = nullptr;
    Json job_id = nullptr;
    for (const auto& [key, value] : info.metadata) {
      if (key == "agent" && agent_id.is_null()) agent_id = value;
      if (key == "thread" && job_id.is_null()) {
        if (auto n = decimal_i64(value)) job_id = *n;
      }
    }
    if (agent_id.is_null() && job) agent_id = job->agent_id;
    if (job_id.is_null() && job) job_id = job->thread_id;
    Json row = Json::object();
    row["id"] = info.box.id;
    row["name"] = info.box.name;
    row["ageMin"] = age;
    row["agentId"] = agent_id;
    row["jobId"] = job_id;
    row["live"] = job != nullptr && same_data_dir(job->data_dir, core.data_dir);
    rows.push_back({std::move(row), age_min});
  }
  stable_sort_by(rows, [](const Row& a, const Row& b) { return a.age > b.age; });
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r.value));
  return out;
}

rt::Task<dispatch::CommandReply> cloud_status_command(dispatch::CommandContext ctx, dispatch::Args) {
  core::Core& core = *ctx.core;
  Json reply = Json::object();
  reply["provider"] = "veskel";
  auto backend = find_veskel(core, "veskel");
  if (!backend) {
    reply["installed"] = false;
    reply["signedIn"] = false;
    reply["login"] = nullptr;
    reply["maxMachines"] = nullptr;
    reply["error"] = backend.error();
    reply["boxes"] = Json::array();
    co_return json::write(reply);
  }
  CloudBackendPtr tool = *backend;
  auto asking = cloud_account_limits(*tool);
  CloudAccount account = co_await std::move(asking);
  reply["installed"] = account.installed;
  reply["signedIn"] = account.signed_in;
  reply["login"] = account.login ? Json(*account.login) : Json(nullptr);
  reply["maxMachines"] = account.max_machines ? Json(*account.max_machines) : Json(nullptr);
  reply["error"] = account.error ? Json(*account.error) : Json(nullptr);
  reply["boxes"] = Json::array();
  if (!account.signed_in) co_return json::write(reply);
  auto listing = list_box_details(*tool);
  auto listed = co_await std::move(listing);
  if (!listed) {
    reply["error"] = listed.error();
    co_return json::write(reply);
  }
  reply["boxes"] = cloud_status_boxes(core, *listed, now_unix_ms());
  co_return json::write(reply);
}

rt::Task<dispatch::CommandReply> cloud_kill_all_command(dispatch::CommandContext ctx, dispatch::Args) {
  core::Core& core = *ctx.core;
  auto backend = find_veskel(core, "veskel");
  if (!backend) {
    if (backend.error() == veskel_not_found_text()) co_return std::string("0");
    co_return std::unexpected(backend.error());
  }
  CloudBackendPtr tool = *backend;
  auto listing = list_boxes(*tool);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(listed.error());
  std::size_t deleted = 0;
  std::vector<std::string> failures;
  // A job learns why its box went: marked before the box is removed (its connection drops with it,
  // so the job may end at once), and unmarked again when the removal failed.
  auto mark_job = [](const std::string& job_id, bool on) {
    auto locked = lock_cloud_jobs();
    auto it = locked.jobs.find(job_id);
    if (it == locked.jobs.end() || it->second.deleted_by_kill_all == on) return false;
    it->second.deleted_by_kill_all = on;
    return true;
  };
  for (const auto& box : *listed) {
    const bool marked = mark_job(box.name, true);
    auto removing = delete_cloud_box(*tool, box);
    auto removed = co_await std::move(removing);
    if (!removed) {
      if (marked) mark_job(box.name, false);
      failures.push_back(fmt::format("{}: {}", box.name, removed.error()));
      continue;
    }
    ++deleted;
  }
  core::write_trace_line(core, "cloud.kill_all", std::nullopt, fmt::format("{} boxes deleted", deleted));
  if (!failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    co_return std::unexpected(fmt::format("Deleted {} cloud boxes; could not delete {}", deleted, joined));
  }
  co_return std::to_string(deleted);
}

}  // namespace pellakin::cloud
