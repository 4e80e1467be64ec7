#include "engine/src/connector/sync_data.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::connector {
namespace {

using json::fields::ArrayForm;
using json::fields::StructReader;

auto raw_sync_member(std::optional<Json>& out) {
  return [&out](const Json& v) {
    out = raw_member(v);
    return Status{};
  };
}

auto login_member(std::optional<LoginAsk>& out) {
  return [&out](const Json& v) -> Status {
    auto ask = read_login_ask(v);
    if (!ask) return std::unexpected(ask.error());
    out = std::move(*ask);
    return {};
  };
}

template <class T>
auto list_member(std::vector<T>& out, Result<std::vector<T>> (*read)(const Json&)) {
  return [&out, read](const Json& v) -> Status {
    auto list = read(v);
    if (!list) return std::unexpected(list.error());
    out = std::move(*list);
    return {};
  };
}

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
  if (auto error = array_form_length_error(value, "SyncData", 31, 0)) return std::unexpected(*error);
  SyncData d;
  auto read =
      StructReader("SyncData", ArrayForm::trailing_defaults)
          .optional("poll_after_ms", [&d](const Json& v) { return json::fields::read_opt_i64(v, d.poll_after_ms); })
          .optional("lease_seconds", [&d](const Json& v) { return json::fields::read_opt_i64(v, d.lease_seconds); })
          .optional("agents", list_member(d.agents, read_remote_agents))
          .optional("runs", list_member(d.runs, read_remote_runs))
          .optional("cancel_run_ids", [&d](const Json& v) { return json::fields::read_text_list(v, d.cancel_run_ids); })
          .optional("upgrade_required", raw_sync_member(d.upgrade_required))
          .optional("usage_report", raw_sync_member(d.usage_report))
          .optional("deploy_end_report", raw_sync_member(d.deploy_end_report))
          .optional("daily_cap_reached", raw_sync_member(d.daily_cap_reached))
          .optional("summary_report", raw_sync_member(d.summary_report))
          .optional("ping_report", raw_sync_member(d.ping_report))
          .optional("learn_report", raw_sync_member(d.learn_report))
          .optional("memory_sync", raw_sync_member(d.memory_sync))
          .optional("memory_seq", raw_sync_member(d.memory_seq))
          .optional("skill_sync", raw_sync_member(d.skill_sync))
          .optional("skill_seq", raw_sync_member(d.skill_seq))
          .optional("job_sync", raw_sync_member(d.job_sync))
          .optional("approvals_sync", raw_sync_member(d.approvals_sync))
          .optional("jobs_waiting", raw_sync_member(d.jobs_waiting))
          .optional("machine_sync", [&d](const Json& v) { return json::fields::read_opt_bool(v, d.machine_sync); })
          .optional("claude_login", login_member(d.claude_login))
          .optional("github_login", login_member(d.github_login))
          .optional("secrets", raw_sync_member(d.secrets))
          .optional("codex_login", login_member(d.codex_login))
          .optional("dev_folders_sync", raw_sync_member(d.dev_folders_sync))
          .optional("dev_folder_ask", raw_sync_member(d.dev_folder_ask))
          .optional("dev_folder_remove", raw_sync_member(d.dev_folder_remove))
          .optional("long_poll", raw_sync_member(d.long_poll))
          .optional("models_seen", raw_sync_member(d.models_seen))
          .optional("steers", raw_sync_member(d.steers))
          .optional("max_parallel_runs", raw_sync_member(d.max_parallel_runs))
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
