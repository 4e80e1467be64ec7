#include "engine/src/ipc/request.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "base/json/json.hpp"
#include "base/record/record_fields.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::ipc {
namespace {

using record::Kind;

// A field's raw value, or null when the request did not carry it.
constexpr std::size_t most_fields = 4;
using Values = std::array<const Json*, most_fields>;

// An op's fields in their array order, each key with the member it fills, read by the member's
// type: a text, an integer, an optional integer (absent or null is none), a flag (absent is false).
template <class R>
constexpr record::Field<R> agent_only[] = {{"agent", &R::agent}};
constexpr record::Field<SendMessage> send_message[] = {
    {"agent", &SendMessage::agent}, {"to", &SendMessage::to}, {"content", &SendMessage::content}};
constexpr record::Field<MemorySearch> memory_search[] = {{"agent", &MemorySearch::agent}, {"query", &MemorySearch::query}};
constexpr record::Field<MemoryAdd> memory_add[] = {
    {"agent", &MemoryAdd::agent}, {"text", &MemoryAdd::text}, {"always", &MemoryAdd::always}};
constexpr record::Field<ScheduleFollowup> schedule_followup[] = {{"agent", &ScheduleFollowup::agent},
                                                                {"minutes", &ScheduleFollowup::minutes},
                                                                {"at", &ScheduleFollowup::at},
                                                                {"note", &ScheduleFollowup::note}};
constexpr record::Field<CancelFollowup> cancel_followup[] = {
    {"agent", &CancelFollowup::agent}, {"routine_id", &CancelFollowup::routine_id}};
constexpr record::Field<AwaitEvent> await_event[] = {
    {"agent", &AwaitEvent::agent}, {"note", &AwaitEvent::note}, {"routine_id", &AwaitEvent::routine_id}};
constexpr record::Field<CloseWait> close_wait[] = {{"agent", &CloseWait::agent}, {"id", &CloseWait::id}};

int64_t int64(const Json& v) {
  return v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
}

// Every value has been checked against its field's kind before it is taken.
void take(Kind kind, const Json* v, void* member) {
  if (!v) return;  // an optional field left out keeps the member's default
  switch (kind) {
    case Kind::text: *static_cast<std::string*>(member) = v->get<std::string>(); break;
    case Kind::integer: *static_cast<int64_t*>(member) = int64(*v); break;
    case Kind::opt_integer:
      if (!v->is_null()) *static_cast<std::optional<int64_t>*>(member) = int64(*v);
      break;
    case Kind::flag: *static_cast<bool*>(member) = v->get<bool>(); break;
    default: break;  // kept out by ipc_readable
  }
}

template <class R, const auto& F>
Request build(const Values& values) {
  R r;
  for (std::size_t i = 0; i < std::size(F); ++i) take(F[i].kind, values[i], F[i].in(r));
  return r;
}

// Only the four types above, at most `most_fields` of them: another list does not compile.
template <class R, std::size_t N>
consteval bool ipc_readable(const record::Field<R> (&fields)[N]) {
  if (N == 0 || N > most_fields) return false;
  for (const auto& f : fields)
    if (f.kind != Kind::text && f.kind != Kind::integer && f.kind != Kind::opt_integer && f.kind != Kind::flag)
      return false;
  return true;
}

struct Variant {
  std::string_view op;
  std::size_t count = 0;
  std::array<std::string_view, most_fields> keys{};
  std::array<Kind, most_fields> kinds{};
  Request (*build)(const Values&) = nullptr;

  template <class R, const auto& F>
  static consteval Variant of(std::string_view op) {
    static_assert(ipc_readable(F));
    Variant v{op, std::size(F), {}, {}, &ipc::build<R, F>};
    for (std::size_t i = 0; i < std::size(F); ++i) {
      v.keys[i] = F[i].key;
      v.kinds[i] = F[i].kind;
    }
    return v;
  }
};

constexpr Variant variants[] = {
    Variant::of<ListAgents, agent_only<ListAgents>>("list_agents"),
    Variant::of<SendMessage, send_message>("send_message"),
    Variant::of<MemorySearch, memory_search>("memory_search"),
    Variant::of<MemoryAdd, memory_add>("memory_add"),
    Variant::of<ScheduleFollowup, schedule_followup>("schedule_followup"),
    Variant::of<ListFollowups, agent_only<ListFollowups>>("list_followups"),
    Variant::of<CancelFollowup, cancel_followup>("cancel_followup"),
    Variant::of<AwaitEvent, await_event>("await_event"),
    Variant::of<ListWaits, agent_only<ListWaits>>("list_waits"),
    Variant::of<CloseWait, close_wait>("close_wait"),
    Variant::of<ComputerStop, agent_only<ComputerStop>>("computer_stop"),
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
    case Kind::text: return v.is_string();
    case Kind::integer: return is_int64(v);
    case Kind::opt_integer: return v.is_null() || is_int64(v);
    case Kind::flag: return v.is_boolean();
    default: return false;
  }
}

bool optional_field(Kind kind) { return kind == Kind::opt_integer || kind == Kind::flag; }

// What a field takes, as a wrong value's error says it.
std::string_view expected(Kind kind) {
  switch (kind) {
    case Kind::text: return "a string";
    case Kind::integer: return "i64";
    case Kind::opt_integer: return "i64 or null";
    case Kind::flag: return "a boolean";
    default: return "";
  }
}

// The field's name and what is wrong with its value, in the words of a command's arguments.
std::string wrong_field(const Variant& variant, std::size_t i, const Json& value) {
  return dispatch::invalid_args(variant.keys[i], variant.op, json::invalid_type(value, expected(variant.kinds[i])));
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
  const Variant& v = **variant;
  for (std::size_t i = 0; i < v.count; ++i) {
    auto it = object.find(std::string(v.keys[i]));
    if (it == object.end()) {
      if (!optional_field(v.kinds[i]))
        return fail(dispatch::invalid_args(v.keys[i], v.op, dispatch::missing_key(v.op, v.keys[i])));
      continue;
    }
    if (!fits(*it, v.kinds[i])) return fail(wrong_field(v, i, *it));
    values[i] = &*it;
  }
  return v.build(values);
}

Result<Request> read_array(const Json& array) {
  if (array.empty()) return fail("invalid request: an empty array names no op");
  auto variant = read_op(array[0]);
  if (!variant) return std::unexpected(std::move(variant.error()));
  const Variant& v = **variant;
  std::size_t given = array.size() - 1;
  // Only a trailing `always` may be left out.
  bool short_ok = given + 1 == v.count && v.kinds[v.count - 1] == Kind::flag;
  if (given != v.count && !short_ok)
    return failf("invalid request: op `{}` takes {} values, not {}", v.op, v.count, given);
  Values values{};
  for (std::size_t i = 0; i < given; ++i) {
    if (!fits(array[i + 1], v.kinds[i])) return fail(wrong_field(v, i, array[i + 1]));
    values[i] = &array[i + 1];
  }
  return v.build(values);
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
