#include "engine/src/connector/service_records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"

namespace pellakin::connector {
namespace {

using record::Field;

// Reads `value` (an object, or an array that may leave out trailing optional values) into `into`.
// A member that is not optional keeps the record's default for null; an optional one is none.
template <class R, std::size_t N>
Status read_record(std::string_view name, const Json& value, R& into, const Field<R> (&fields)[N]) {
  if (auto error = array_form_length_error(value, name, N, record::required_count<R>(fields))) return fail(*error);
  return record::json_reader<R>(name, into, fields, json::fields::ArrayForm::trailing_defaults,
                                record::Nulls::keep_default)
      .read(value);
}

template <class R>
constexpr Field<R> must(Field<R> f) {
  return f.must();
}

constexpr Field<RemoteMcp> mcp_fields[] = {{"name", &RemoteMcp::name}, {"url", &RemoteMcp::url}};

Result<RemoteMcp> read_mcp(const Json& value) {
  RemoteMcp mcp;
  if (auto read = read_record("RemoteMcp", value, mcp, mcp_fields); !read) return std::unexpected(read.error());
  return mcp;
}

constexpr Field<RemoteAgent> agent_fields[] = {
    must<RemoteAgent>({"id", &RemoteAgent::id}),
    {"revision", &RemoteAgent::revision},
    {"deleted", &RemoteAgent::deleted},
    {"name", &RemoteAgent::name},
    {"instructions", &RemoteAgent::instructions},
    {"engine", &RemoteAgent::engine},
    {"model", &RemoteAgent::model},
    {"access", &RemoteAgent::access},
    {"kind", &RemoteAgent::kind},
    {"repo", &RemoteAgent::repo},
    record::read_by<&RemoteAgent::mcp, read_mcp>("mcp"),
    {"token", &RemoteAgent::token},
    {"claude_effort", &RemoteAgent::claude_effort},
    {"codex_model", &RemoteAgent::codex_model},
    {"codex_effort", &RemoteAgent::codex_effort},
    {"coding_mode", &RemoteAgent::coding_mode},
};
Status read_agent(const Json& value, RemoteAgent& a) { return read_record("RemoteAgent", value, a, agent_fields); }

constexpr Field<RemoteRun> run_fields[] = {
    must<RemoteRun>({"id", &RemoteRun::id}),
    must<RemoteRun>({"agent_id", &RemoteRun::agent_id}),
    {"prompt", &RemoteRun::prompt},
    {"attempt", &RemoteRun::attempt},
    {"background", &RemoteRun::background},
    {"effort", &RemoteRun::effort},
    {"dev_folder_id", &RemoteRun::dev_folder_id},
    {"new_thread", &RemoteRun::new_thread},
    {"no_secrets", &RemoteRun::no_secrets},
    {"effort_fixed", &RemoteRun::effort_fixed},
    {"task_id", &RemoteRun::task_id},
    {"task_title", &RemoteRun::task_title},
    {"run_token", &RemoteRun::run_token},
    {"computer_use", &RemoteRun::computer_use},
    {"code", &RemoteRun::code},
    {"learn", &RemoteRun::learn},
};
Status read_run(const Json& value, RemoteRun& r) { return read_record("RemoteRun", value, r, run_fields); }

constexpr Field<Job> job_fields[] = {
    must<Job>({"id", &Job::id}),    {"tier", &Job::tier}, {"system", &Job::system},
    {"prompt", &Job::prompt},       {"json", &Job::json}, {"timeout_ms", &Job::timeout_ms},
};
Status read_job(const Json& value, Job& j) { return read_record("Job", value, j, job_fields); }

constexpr Field<SteerHandled> steer_handled_fields[] = {must<SteerHandled>({"id", &SteerHandled::id}),
                                                        must<SteerHandled>({"delivered", &SteerHandled::delivered}),
                                                        must<SteerHandled>({"at", &SteerHandled::at})};
Status read_steer_handled(const Json& value, SteerHandled& s) {
  return read_record("SteerHandled", value, s, steer_handled_fields);
}

constexpr Field<SteerAck> steer_ack_fields[] = {must<SteerAck>({"id", &SteerAck::id}),
                                                must<SteerAck>({"delivered", &SteerAck::delivered})};
Status read_steer_ack(const Json& value, SteerAck& s) { return read_record("SteerAck", value, s, steer_ack_fields); }

constexpr Field<LoginAsk> login_ask_fields[] = {
    must<LoginAsk>({"id", &LoginAsk::id}), {"action", &LoginAsk::action}, {"code", &LoginAsk::code}};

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
  if (auto read = read_record("LoginAsk", value, ask, login_ask_fields); !read) return std::unexpected(read.error());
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
