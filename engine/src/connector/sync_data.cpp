#include "engine/src/connector/sync_data.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::connector {
namespace {

using record::Field;

// Every member optional, in the array form's order: the list is the form's length too.
constexpr Field<SyncData> sync_fields[] = {
    {"poll_after_ms", &SyncData::poll_after_ms},
    {"lease_seconds", &SyncData::lease_seconds},
    record::read_by<&SyncData::agents, read_remote_agents>("agents"),
    record::read_by<&SyncData::runs, read_remote_runs>("runs"),
    {"cancel_run_ids", &SyncData::cancel_run_ids},
    {"upgrade_required", &SyncData::upgrade_required},
    {"usage_report", &SyncData::usage_report},
    {"deploy_end_report", &SyncData::deploy_end_report},
    {"daily_cap_reached", &SyncData::daily_cap_reached},
    {"summary_report", &SyncData::summary_report},
    {"ping_report", &SyncData::ping_report},
    {"learn_report", &SyncData::learn_report},
    {"memory_sync", &SyncData::memory_sync},
    {"memory_seq", &SyncData::memory_seq},
    {"skill_sync", &SyncData::skill_sync},
    {"skill_seq", &SyncData::skill_seq},
    {"job_sync", &SyncData::job_sync},
    {"approvals_sync", &SyncData::approvals_sync},
    {"jobs_waiting", &SyncData::jobs_waiting},
    {"machine_sync", &SyncData::machine_sync},
    record::read_by<&SyncData::claude_login, read_login_ask>("claude_login"),
    record::read_by<&SyncData::github_login, read_login_ask>("github_login"),
    {"secrets", &SyncData::secrets},
    record::read_by<&SyncData::codex_login, read_login_ask>("codex_login"),
    {"dev_folders_sync", &SyncData::dev_folders_sync},
    {"dev_folder_ask", &SyncData::dev_folder_ask},
    {"dev_folder_remove", &SyncData::dev_folder_remove},
    {"long_poll", &SyncData::long_poll},
    {"models_seen", &SyncData::models_seen},
    {"steers", &SyncData::steers},
    {"max_parallel_runs", &SyncData::max_parallel_runs},
};

bool steer_id_ok(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const std::string* string_member(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

Result<SyncData> read_sync_data(const Json& value) {
  if (auto error = array_form_length_error(value, "SyncData", std::size(sync_fields), 0)) return fail(*error);
  SyncData d;
  auto read = record::json_reader<SyncData>("SyncData", d, sync_fields, json::fields::ArrayForm::trailing_defaults)
                  .read(value);
  if (!read) return std::unexpected(read.error());
  return d;
}

std::optional<RemoteSecret> read_remote_secret(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto* id = string_member(value, "id");
  const auto* agent = string_member(value, "agent_id");
  const auto* name = string_member(value, "name");
  const auto* secret = string_member(value, "value");
  if (!id || !agent || !name || !secret) return std::nullopt;
  return RemoteSecret{*id, *agent, *name, *secret};
}

std::optional<RemoteSteer> read_remote_steer(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto* id = string_member(value, "id");
  const auto* run = string_member(value, "run_id");
  const auto* text = string_member(value, "text");
  if (!id || !run || !text) return std::nullopt;
  if (!steer_id_ok(*id) || run->empty() || run->size() > 64) return std::nullopt;
  auto chars = text::char_count(*text);
  if (chars < 1 || chars > 8000) return std::nullopt;
  return RemoteSteer{*id, *run, *text};
}

std::optional<int64_t> parallel_run_cap(const std::optional<Json>& value) {
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  uint64_t n = value->get<uint64_t>();
  if (n < 1 || n > 16) return std::nullopt;
  return static_cast<int64_t>(n);
}

}  // namespace pellakin::connector
