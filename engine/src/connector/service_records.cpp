#include "engine/src/connector/service_records.hpp"

#include <fmt/format.h>

#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"

namespace pellakin::connector {
namespace {

using json::fields::ArrayForm;
using json::fields::StructReader;


// A record's fields declared once, in its array form's order: each key with the member it
// fills, read by the member's type. A required member is read as it stands; an optional one
// keeps the record's default for null (an optional member: none), a raw one keeps any value.
template <class R>
struct ServiceField {
  std::string_view key;
  bool required;
  StructReader::ReadValue (*reader)(R& into);
};

Status read_mcp(const Json& value, std::optional<RemoteMcp>& out);

template <class T>
Status read_member(const Json& v, T& out, bool required) {
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return json::fields::read_opt_text(v, out);
  } else if constexpr (std::is_same_v<T, std::optional<Json>>) {
    out = raw_member(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::optional<RemoteMcp>>) {
    return read_mcp(v, out);
  } else {
    if (!required && v.is_null()) return {};
    if constexpr (std::is_same_v<T, std::string>) return json::fields::read_text(v, out);
    else if constexpr (std::is_same_v<T, int64_t>) return json::fields::read_i64(v, out);
    else if constexpr (std::is_same_v<T, uint64_t>) return json::fields::read_u64(v, out);
    else return json::fields::read_bool(v, out);
  }
}

template <class R, class T>
R service_record_of(T R::*);

template <auto Member, bool Required>
StructReader::ReadValue member_reader(decltype(service_record_of(Member))& into) {
  return [&out = into.*Member](const Json& v) { return read_member(v, out, Required); };
}

template <auto Member>
constexpr ServiceField<decltype(service_record_of(Member))> field(std::string_view key) {
  return {key, false, &member_reader<Member, false>};
}
template <auto Member>
constexpr ServiceField<decltype(service_record_of(Member))> must(std::string_view key) {
  return {key, true, &member_reader<Member, true>};
}

// Reads `value` (an object, or an array that may leave out trailing optional values) into `into`.
template <class R, std::size_t N>
Status read_record(std::string_view name, const Json& value, R& into, const ServiceField<R> (&fields)[N]) {
  StructReader reader(name, ArrayForm::trailing_defaults);
  std::size_t required = 0;
  for (const auto& f : fields) {
    if (f.required) {
      reader.required(f.key, f.reader(into));
      ++required;
    } else {
      reader.optional(f.key, f.reader(into));
    }
  }
  if (auto error = array_form_length_error(value, name, N, required)) return fail(*error);
  return reader.read(value);
}

constexpr ServiceField<RemoteMcp> mcp_fields[] = {field<&RemoteMcp::name>("name"), field<&RemoteMcp::url>("url")};

Status read_mcp(const Json& value, std::optional<RemoteMcp>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  RemoteMcp mcp;
  if (auto read = read_record("RemoteMcp", value, mcp, mcp_fields); !read) return read;
  out = std::move(mcp);
  return {};
}

constexpr ServiceField<RemoteAgent> agent_fields[] = {
    must<&RemoteAgent::id>("id"),
    field<&RemoteAgent::revision>("revision"),
    field<&RemoteAgent::deleted>("deleted"),
    field<&RemoteAgent::name>("name"),
    field<&RemoteAgent::instructions>("instructions"),
    field<&RemoteAgent::engine>("engine"),
    field<&RemoteAgent::model>("model"),
    field<&RemoteAgent::access>("access"),
    field<&RemoteAgent::kind>("kind"),
    field<&RemoteAgent::repo>("repo"),
    field<&RemoteAgent::mcp>("mcp"),
    field<&RemoteAgent::token>("token"),
    field<&RemoteAgent::claude_effort>("claude_effort"),
    field<&RemoteAgent::codex_model>("codex_model"),
    field<&RemoteAgent::codex_effort>("codex_effort"),
    field<&RemoteAgent::coding_mode>("coding_mode"),
};
Status read_agent(const Json& value, RemoteAgent& a) { return read_record("RemoteAgent", value, a, agent_fields); }

constexpr ServiceField<RemoteRun> run_fields[] = {
    must<&RemoteRun::id>("id"),
    must<&RemoteRun::agent_id>("agent_id"),
    field<&RemoteRun::prompt>("prompt"),
    field<&RemoteRun::attempt>("attempt"),
    field<&RemoteRun::background>("background"),
    field<&RemoteRun::effort>("effort"),
    field<&RemoteRun::dev_folder_id>("dev_folder_id"),
    field<&RemoteRun::new_thread>("new_thread"),
    field<&RemoteRun::no_secrets>("no_secrets"),
    field<&RemoteRun::effort_fixed>("effort_fixed"),
    field<&RemoteRun::task_id>("task_id"),
    field<&RemoteRun::task_title>("task_title"),
    field<&RemoteRun::run_token>("run_token"),
    field<&RemoteRun::computer_use>("computer_use"),
    field<&RemoteRun::code>("code"),
    field<&RemoteRun::learn>("learn"),
};
Status read_run(const Json& value, RemoteRun& r) { return read_record("RemoteRun", value, r, run_fields); }

constexpr ServiceField<Job> job_fields[] = {
    must<&Job::id>("id"),          field<&Job::tier>("tier"), field<&Job::system>("system"),
    field<&Job::prompt>("prompt"), field<&Job::json>("json"), field<&Job::timeout_ms>("timeout_ms"),
};
Status read_job(const Json& value, Job& j) { return read_record("Job", value, j, job_fields); }

constexpr ServiceField<SteerHandled> steer_handled_fields[] = {
    must<&SteerHandled::id>("id"), must<&SteerHandled::delivered>("delivered"), must<&SteerHandled::at>("at")};
Status read_steer_handled(const Json& value, SteerHandled& s) {
  return read_record("SteerHandled", value, s, steer_handled_fields);
}

constexpr ServiceField<SteerAck> steer_ack_fields[] = {must<&SteerAck::id>("id"), must<&SteerAck::delivered>("delivered")};
Status read_steer_ack(const Json& value, SteerAck& s) { return read_record("SteerAck", value, s, steer_ack_fields); }

constexpr ServiceField<LoginAsk> login_ask_fields[] = {
    must<&LoginAsk::id>("id"), field<&LoginAsk::action>("action"), field<&LoginAsk::code>("code")};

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
