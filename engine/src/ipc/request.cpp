#include "engine/src/ipc/request.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "base/json/json.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::ipc {
namespace {

enum class Kind { text, int64, opt_int64, flag };

struct Field {
  std::string_view name;
  Kind kind;
};

// A field's raw value, or null when the request did not carry it.
using Values = std::array<const Json*, 4>;

struct Variant {
  std::string_view op;
  std::span<const Field> fields;
  Request (*build)(const Values&);
};

// Every value has been checked against its field's kind before a builder runs.
std::string text(const Json* v) { return v->get<std::string>(); }
int64_t int64(const Json* v) {
  return v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>()) : v->get<int64_t>();
}
std::optional<int64_t> opt_int64(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  return int64(v);
}
bool flag(const Json* v) { return v && v->get<bool>(); }

constexpr Field agent_only[] = {{"agent", Kind::text}};
constexpr Field send_message[] = {{"agent", Kind::text}, {"to", Kind::text}, {"content", Kind::text}};
constexpr Field memory_search[] = {{"agent", Kind::text}, {"query", Kind::text}};
constexpr Field memory_add[] = {{"agent", Kind::text}, {"text", Kind::text}, {"always", Kind::flag}};
constexpr Field schedule_followup[] = {
    {"agent", Kind::text}, {"minutes", Kind::opt_int64}, {"at", Kind::opt_int64}, {"note", Kind::text}};
constexpr Field cancel_followup[] = {{"agent", Kind::text}, {"routine_id", Kind::int64}};
constexpr Field await_event[] = {{"agent", Kind::text}, {"note", Kind::text}, {"routine_id", Kind::opt_int64}};
constexpr Field close_wait[] = {{"agent", Kind::text}, {"id", Kind::text}};

const Variant variants[] = {
    {"list_agents", agent_only, [](const Values& v) -> Request { return ListAgents{text(v[0])}; }},
    {"send_message", send_message,
     [](const Values& v) -> Request { return SendMessage{text(v[0]), text(v[1]), text(v[2])}; }},
    {"memory_search", memory_search, [](const Values& v) -> Request { return MemorySearch{text(v[0]), text(v[1])}; }},
    {"memory_add", memory_add,
     [](const Values& v) -> Request { return MemoryAdd{text(v[0]), text(v[1]), flag(v[2])}; }},
    {"schedule_followup", schedule_followup,
     [](const Values& v) -> Request {
       return ScheduleFollowup{text(v[0]), opt_int64(v[1]), opt_int64(v[2]), text(v[3])};
     }},
    {"list_followups", agent_only, [](const Values& v) -> Request { return ListFollowups{text(v[0])}; }},
    {"cancel_followup", cancel_followup,
     [](const Values& v) -> Request { return CancelFollowup{text(v[0]), int64(v[1])}; }},
    {"await_event", await_event,
     [](const Values& v) -> Request { return AwaitEvent{text(v[0]), text(v[1]), opt_int64(v[2])}; }},
    {"list_waits", agent_only, [](const Values& v) -> Request { return ListWaits{text(v[0])}; }},
    {"close_wait", close_wait, [](const Values& v) -> Request { return CloseWait{text(v[0]), text(v[1])}; }},
    {"computer_stop", agent_only, [](const Values& v) -> Request { return ComputerStop{text(v[0])}; }},
};

const Variant* find_variant(const Json& op) {
  if (!op.is_string()) return nullptr;
  const auto& name = op.get_ref<const std::string&>();
  for (const auto& v : variants)
    if (v.op == name) return &v;
  return nullptr;
}

bool is_int64(const Json& v) { return json_int64(v).has_value(); }

bool fits(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::text:
      return v.is_string();
    case Kind::int64:
      return is_int64(v);
    case Kind::opt_int64:
      return v.is_null() || is_int64(v);
    case Kind::flag:
      return v.is_boolean();
  }
  return false;
}

bool optional_field(Kind kind) { return kind == Kind::opt_int64 || kind == Kind::flag; }

// What a field takes, as a wrong value's error says it.
std::string_view expected(Kind kind) {
  switch (kind) {
    case Kind::text: return "a string";
    case Kind::int64: return "i64";
    case Kind::opt_int64: return "i64 or null";
    case Kind::flag: return "a boolean";
  }
  return "";
}

// The field's name and what is wrong with its value, in the words of a command's arguments.
std::string wrong_field(const Variant& variant, const Field& field, const Json& value) {
  return dispatch::invalid_args(field.name, variant.op, json::invalid_type(value, expected(field.kind)));
}

// An op of another family (or none) is not this reader's to name: its line is just invalid here.
Result<const Variant*> read_op(const Json& op) {
  if (const Variant* variant = find_variant(op)) return variant;
  return fail("invalid request");
}

Result<Request> read_object(const Json& object) {
  // The reader refuses duplicate members, so "op" and every field appear at most once.
  auto op = object.find("op");
  if (op == object.end()) return fail("invalid request: missing field `op`");
  auto variant = read_op(*op);
  if (!variant) return std::unexpected(std::move(variant.error()));
  Values values{};
  for (std::size_t i = 0; i < (*variant)->fields.size(); ++i) {
    const Field& field = (*variant)->fields[i];
    auto it = object.find(std::string(field.name));
    if (it == object.end()) {
      if (!optional_field(field.kind))
        return fail(dispatch::invalid_args(field.name, (*variant)->op, dispatch::missing_key((*variant)->op, field.name)));
      continue;
    }
    if (!fits(*it, field.kind)) return fail(wrong_field(**variant, field, *it));
    values[i] = &*it;
  }
  return (*variant)->build(values);
}

Result<Request> read_array(const Json& array) {
  if (array.empty()) return fail("invalid request: an empty array names no op");
  auto variant = read_op(array[0]);
  if (!variant) return std::unexpected(std::move(variant.error()));
  std::size_t given = array.size() - 1;
  std::size_t declared = (*variant)->fields.size();
  // Only a trailing `always` may be left out.
  bool short_ok = given + 1 == declared && (*variant)->fields[declared - 1].kind == Kind::flag;
  if (given != declared && !short_ok)
    return failf("invalid request: op `{}` takes {} values, not {}", (*variant)->op, declared, given);
  Values values{};
  for (std::size_t i = 0; i < given; ++i) {
    if (!fits(array[i + 1], (*variant)->fields[i].kind)) return fail(wrong_field(**variant, (*variant)->fields[i], array[i + 1]));
    values[i] = &array[i + 1];
  }
  return (*variant)->build(values);
}

}  // namespace

std::optional<int64_t> json_int64(const Json& v) { return json::as_int64(v); }

Result<Request> read_ipc_request(std::string_view line) {
  auto value = json::parse(line);
  if (!value) return fail("invalid request");
  return ipc_request_from(*value);
}

Result<Request> ipc_request_from(const Json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return fail("invalid request");
}

}  // namespace pellakin::ipc
