#include "engine/src/connector/service_records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"

namespace pellakin::connector {
namespace {

using json::fields::ArrayForm;
using json::fields::StructReader;

// A record reader whose array form may leave out trailing optional values.
class RecordReader {
 public:
  RecordReader(std::string_view name, std::size_t required) : name_(name), required_(required), reader_(name, ArrayForm::trailing_defaults) {}
  RecordReader& required(std::string_view key, StructReader::ReadValue read) {
    reader_.required(key, std::move(read));
    ++fields_;
    return *this;
  }
  RecordReader& optional(std::string_view key, StructReader::ReadValue read) {
    reader_.optional(key, std::move(read));
    ++fields_;
    return *this;
  }
  Status read(const Json& value) const {
    if (auto error = array_form_length_error(value, name_, fields_, required_)) return fail(*error);
    return reader_.read(value);
  }

 private:
  std::string_view name_;
  std::size_t required_;
  std::size_t fields_ = 0;
  StructReader reader_;
};

// Readers of one member into a field; null leaves the default.
auto text_into(std::string& out) {
  return [&out](const Json& v) { return v.is_null() ? Status{} : json::fields::read_text(v, out); };
}
auto required_text_into(std::string& out) {
  return [&out](const Json& v) { return json::fields::read_text(v, out); };
}
auto opt_text_into(std::optional<std::string>& out) {
  return [&out](const Json& v) { return json::fields::read_opt_text(v, out); };
}
auto i64_into(int64_t& out) {
  return [&out](const Json& v) { return v.is_null() ? Status{} : json::fields::read_i64(v, out); };
}
auto bool_into(bool& out) {
  return [&out](const Json& v) { return v.is_null() ? Status{} : json::fields::read_bool(v, out); };
}
auto raw_into(std::optional<Json>& out) {
  return [&out](const Json& v) {
    out = raw_member(v);
    return Status{};
  };
}

Status read_mcp_into(const Json& value, std::optional<RemoteMcp>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  RemoteMcp mcp;
  auto read = RecordReader("RemoteMcp", 0)
                  .optional("name", opt_text_into(mcp.name))
                  .optional("url", opt_text_into(mcp.url))
                  .read(value);
  if (!read) return read;
  out = std::move(mcp);
  return {};
}

Status read_agent(const Json& value, RemoteAgent& a) {
  return RecordReader("RemoteAgent", 1)
      .required("id", required_text_into(a.id))
      .optional("revision", i64_into(a.revision))
      .optional("deleted", bool_into(a.deleted))
      .optional("name", opt_text_into(a.name))
      .optional("instructions", opt_text_into(a.instructions))
      .optional("engine", opt_text_into(a.engine))
      .optional("model", opt_text_into(a.model))
      .optional("access", opt_text_into(a.access))
      .optional("kind", raw_into(a.kind))
      .optional("repo", opt_text_into(a.repo))
      .optional("mcp", [&a](const Json& v) { return read_mcp_into(v, a.mcp); })
      .optional("token", opt_text_into(a.token))
      .optional("claude_effort", raw_into(a.claude_effort))
      .optional("codex_model", raw_into(a.codex_model))
      .optional("codex_effort", raw_into(a.codex_effort))
      .optional("coding_mode", raw_into(a.coding_mode))
      .read(value);
}

Status read_run(const Json& value, RemoteRun& r) {
  return RecordReader("RemoteRun", 2)
      .required("id", required_text_into(r.id))
      .required("agent_id", required_text_into(r.agent_id))
      .optional("prompt", text_into(r.prompt))
      .optional("attempt", i64_into(r.attempt))
      .optional("background", raw_into(r.background))
      .optional("effort", raw_into(r.effort))
      .optional("dev_folder_id", raw_into(r.dev_folder_id))
      .optional("new_thread", raw_into(r.new_thread))
      .optional("no_secrets", raw_into(r.no_secrets))
      .optional("effort_fixed", raw_into(r.effort_fixed))
      .optional("task_id", raw_into(r.task_id))
      .optional("task_title", raw_into(r.task_title))
      .optional("run_token", opt_text_into(r.run_token))
      .optional("computer_use", raw_into(r.computer_use))
      .optional("code", raw_into(r.code))
      .optional("learn", raw_into(r.learn))
      .read(value);
}

Status read_job(const Json& value, Job& j) {
  return RecordReader("Job", 1)
      .required("id", required_text_into(j.id))
      .optional("tier", text_into(j.tier))
      .optional("system", text_into(j.system))
      .optional("prompt", text_into(j.prompt))
      .optional("json", bool_into(j.json))
      .optional("timeout_ms",
                [&j](const Json& v) { return v.is_null() ? Status{} : json::fields::read_u64(v, j.timeout_ms); })
      .read(value);
}

Status read_steer_handled(const Json& value, SteerHandled& s) {
  return RecordReader("SteerHandled", 3)
      .required("id", required_text_into(s.id))
      .required("delivered", [&s](const Json& v) { return json::fields::read_bool(v, s.delivered); })
      .required("at", [&s](const Json& v) { return json::fields::read_i64(v, s.at); })
      .read(value);
}

Status read_steer_ack(const Json& value, SteerAck& s) {
  return RecordReader("SteerAck", 2)
      .required("id", required_text_into(s.id))
      .required("delivered", [&s](const Json& v) { return json::fields::read_bool(v, s.delivered); })
      .read(value);
}

template <class T, class F>
Result<std::vector<T>> read_records(const Json& value, F read_one) {
  std::vector<T> out;
  if (auto r = json::fields::read_list(value, out, read_one); !r) return std::unexpected(r.error());
  return out;
}

template <class T, class F>
Result<std::vector<T>> read_stored_list(std::string_view text, F read_one) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read_records<T>(*parsed, read_one);
}

}  // namespace

std::optional<std::string> array_form_length_error(const Json& value, std::string_view name, std::size_t fields,
                                                   std::size_t required) {
  if (!value.is_array()) return std::nullopt;
  std::size_t n = value.size();
  if (n > fields) return fmt::format("invalid length {}, expected fewer elements in array", n);
  if (n < required) return fmt::format("invalid length {}, expected struct {} with {} elements", n, name, fields);
  return std::nullopt;
}

std::optional<Json> raw_member(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

bool switch_on(const std::optional<Json>& value) { return value && value->is_boolean() && value->get<bool>(); }

uint64_t count_of(const std::optional<Json>& value) {
  if (!value || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  int64_t n = value->get<int64_t>();
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<std::vector<RemoteAgent>> read_remote_agents(const Json& value) {
  return read_records<RemoteAgent>(value, read_agent);
}

Result<std::vector<RemoteRun>> read_remote_runs(const Json& value) { return read_records<RemoteRun>(value, read_run); }

Result<std::optional<LoginAsk>> read_login_ask(const Json& value) {
  if (value.is_null()) return std::optional<LoginAsk>();
  LoginAsk ask;
  auto read = RecordReader("LoginAsk", 1)
                  .required("id", required_text_into(ask.id))
                  .optional("action", text_into(ask.action))
                  .optional("code", opt_text_into(ask.code))
                  .read(value);
  if (!read) return std::unexpected(read.error());
  return std::optional<LoginAsk>(std::move(ask));
}

Result<std::vector<Job>> read_jobs(const Json& answer) {
  static const Json missing;
  const Json* jobs = &missing;
  if (answer.is_object()) {
    if (auto it = answer.find("jobs"); it != answer.end()) jobs = &*it;
  }
  return read_records<Job>(*jobs, read_job);
}

Result<std::vector<SteerHandled>> read_steers_handled(std::string_view text) {
  return read_stored_list<SteerHandled>(text, read_steer_handled);
}

Result<std::vector<SteerAck>> read_steer_acks(std::string_view text) {
  return read_stored_list<SteerAck>(text, read_steer_ack);
}

std::string write_steers_handled(const std::vector<SteerHandled>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(Json{{"id", s.id}, {"delivered", s.delivered}, {"at", s.at}});
  return json::write(out);
}

std::string write_steer_acks(const std::vector<SteerAck>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(Json{{"id", s.id}, {"delivered", s.delivered}});
  return json::write(out);
}

}  // namespace pellakin::connector
