#pragma once
// A record's fields declared once, in the order of its JSON form: each names its JSON member,
// the struct member it is, and (where the record is a row) the select-list column it is read
// from. The one list drives the strict row read and both writers, so a field added is added
// everywhere at once. Values are written by the house rules: an absent optional and a number that
// is not finite are null (an absent field marked `or_left_out()` is not written), floats in their
// shortest round-trip text.
//
//   constexpr record::Field<GoalEvent> goal_event_fields[] = {
//       {"id", &GoalEvent::id, 0}, {"goalId", &GoalEvent::goal_id, 1}, {"taskId", &GoalEvent::task_id, 3},
//   };
//   Json o = record::to_json(event, goal_event_fields);
//   auto read = record::read_row(statement, event, goal_event_fields);
//
// The other readers of key-and-member lists take the same list: a command's arguments
// (dispatch_args/arg_fields.hpp), the service's records, the team requests and the bridge's
// socket requests (ipc/request.cpp) read each field by its `kind` with their own rules and words.
//
// The templates only pick the member's address; the work is done once, in record_fields.cpp.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_fields.hpp"
#include "base/json/member_writer.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::record {

enum class Kind : uint8_t {
  text, opt_text, integer, opt_integer, i32, u32, opt_u32, u64, opt_u64, flag, opt_flag, real, opt_real, text_list,
  opt_text_list, integer_list, opt_integer_list, opt_text_map, json, opt_json, computed,
  own,  // read by the field's own reader, never written
};

// Not a column: the member is written but set by the record's own reader.
inline constexpr int no_column = -1;
// A field with no key is a stored column only: read, never written.
inline constexpr std::string_view stored_only = {};

template <class R>
struct Field {
  using Compute = Json (*)(const R&);
  // The same value written straight as text, for records that hot replies write.
  using WriteText = void (*)(const R&, std::string&);
  // The member read from its JSON value by the field's own reader (a nested record, a list).
  using ReadOwn = Status (*)(const Json&, R&);

  std::string_view key;
  Kind kind;
  int column = no_column;
  union Member {
    std::string R::*text;
    std::optional<std::string> R::*opt_text;
    int64_t R::*integer;
    std::optional<int64_t> R::*opt_integer;
    uint32_t R::*u32;
    std::optional<uint32_t> R::*opt_u32;
    uint64_t R::*u64;
    std::optional<uint64_t> R::*opt_u64;
    bool R::*flag;
    double R::*real;
    std::optional<double> R::*opt_real;
    std::vector<std::string> R::*text_list;
    int32_t R::*i32;
    std::optional<bool> R::*opt_flag;
    std::optional<std::vector<std::string>> R::*opt_text_list;
    std::vector<int64_t> R::*integer_list;
    std::optional<std::vector<int64_t>> R::*opt_integer_list;
    std::optional<std::map<std::string, std::string>> R::*opt_text_map;
    Json R::*json;
    std::optional<Json> R::*opt_json;
    Compute computed;
  } member;
  WriteText write_text = nullptr;
  ReadOwn read_own = nullptr;  // in the JSON form read back, in place of the kind's reader
  bool required = false;  // in the JSON form read back: a missing member is "missing field `{}`"
  bool left_out_when_absent = false;  // written only when it holds a value (a computed one: not null)

  // The same field, required when the JSON form is read.
  constexpr Field must() const {
    Field f = *this;
    f.required = true;
    return f;
  }
  // The same field, left out of both writers when absent rather than written as null: for forms
  // whose readers tell a missing member from a null one, or files written that way before.
  constexpr Field or_left_out() const {
    Field f = *this;
    f.left_out_when_absent = true;
    return f;
  }
  // The same field read back by `read` (see `reads` below): a computed member's reader.
  constexpr Field read_with(ReadOwn read) const {
    Field f = *this;
    f.read_own = read;
    return f;
  }

  constexpr Field(std::string_view k, std::string R::*m, int col = no_column)
      : key(k), kind(Kind::text), column(col), member{.text = m} {}
  constexpr Field(std::string_view k, std::optional<std::string> R::*m, int col = no_column)
      : key(k), kind(Kind::opt_text), column(col), member{.opt_text = m} {}
  constexpr Field(std::string_view k, int64_t R::*m, int col = no_column)
      : key(k), kind(Kind::integer), column(col), member{.integer = m} {}
  constexpr Field(std::string_view k, std::optional<int64_t> R::*m, int col = no_column)
      : key(k), kind(Kind::opt_integer), column(col), member{.opt_integer = m} {}
  // Written only (no unsigned columns).
  constexpr Field(std::string_view k, uint32_t R::*m) : key(k), kind(Kind::u32), member{.u32 = m} {}
  constexpr Field(std::string_view k, std::optional<uint32_t> R::*m)
      : key(k), kind(Kind::opt_u32), member{.opt_u32 = m} {}
  constexpr Field(std::string_view k, uint64_t R::*m) : key(k), kind(Kind::u64), member{.u64 = m} {}
  constexpr Field(std::string_view k, std::optional<uint64_t> R::*m)
      : key(k), kind(Kind::opt_u64), member{.opt_u64 = m} {}
  constexpr Field(std::string_view k, bool R::*m, int col = no_column)
      : key(k), kind(Kind::flag), column(col), member{.flag = m} {}
  constexpr Field(std::string_view k, double R::*m, int col = no_column)
      : key(k), kind(Kind::real), column(col), member{.real = m} {}
  constexpr Field(std::string_view k, std::optional<double> R::*m, int col = no_column)
      : key(k), kind(Kind::opt_real), column(col), member{.opt_real = m} {}
  constexpr Field(std::string_view k, std::vector<std::string> R::*m)
      : key(k), kind(Kind::text_list), member{.text_list = m} {}
  // JSON only (no column).
  constexpr Field(std::string_view k, int32_t R::*m) : key(k), kind(Kind::i32), member{.i32 = m} {}
  constexpr Field(std::string_view k, std::optional<bool> R::*m)
      : key(k), kind(Kind::opt_flag), member{.opt_flag = m} {}
  constexpr Field(std::string_view k, std::optional<std::vector<std::string>> R::*m)
      : key(k), kind(Kind::opt_text_list), member{.opt_text_list = m} {}
  constexpr Field(std::string_view k, std::vector<int64_t> R::*m)
      : key(k), kind(Kind::integer_list), member{.integer_list = m} {}
  constexpr Field(std::string_view k, std::optional<std::vector<int64_t>> R::*m)
      : key(k), kind(Kind::opt_integer_list), member{.opt_integer_list = m} {}
  constexpr Field(std::string_view k, std::optional<std::map<std::string, std::string>> R::*m)
      : key(k), kind(Kind::opt_text_map), member{.opt_text_map = m} {}
  // Any JSON value kept as it came; null is none.
  constexpr Field(std::string_view k, std::optional<Json> R::*m)
      : key(k), kind(Kind::opt_json), member{.opt_json = m} {}
  // A stored JSON text: unreadable or NULL reads as null.
  constexpr Field(std::string_view k, Json R::*m, int col = no_column)
      : key(k), kind(Kind::json), column(col), member{.json = m} {}
  // A member whose value the record works out (a nested form, a derived figure); written only.
  constexpr Field(std::string_view k, Compute f) : key(k), kind(Kind::computed), member{.computed = f} {}
  constexpr Field(std::string_view k, Compute f, WriteText w)
      : key(k), kind(Kind::computed), member{.computed = f}, write_text(w) {}
  // Read only, by its own reader (`read_by` below).
  constexpr Field(std::string_view k, ReadOwn read) : key(k), kind(Kind::own), member{}, read_own(read) {}

  const void* in(const R& r) const {
    switch (kind) {
      case Kind::text: return &(r.*member.text);
      case Kind::opt_text: return &(r.*member.opt_text);
      case Kind::integer: return &(r.*member.integer);
      case Kind::opt_integer: return &(r.*member.opt_integer);
      case Kind::u32: return &(r.*member.u32);
      case Kind::opt_u32: return &(r.*member.opt_u32);
      case Kind::u64: return &(r.*member.u64);
      case Kind::opt_u64: return &(r.*member.opt_u64);
      case Kind::flag: return &(r.*member.flag);
      case Kind::real: return &(r.*member.real);
      case Kind::opt_real: return &(r.*member.opt_real);
      case Kind::text_list: return &(r.*member.text_list);
      case Kind::i32: return &(r.*member.i32);
      case Kind::opt_flag: return &(r.*member.opt_flag);
      case Kind::opt_text_list: return &(r.*member.opt_text_list);
      case Kind::integer_list: return &(r.*member.integer_list);
      case Kind::opt_integer_list: return &(r.*member.opt_integer_list);
      case Kind::opt_text_map: return &(r.*member.opt_text_map);
      case Kind::json: return &(r.*member.json);
      case Kind::opt_json: return &(r.*member.opt_json);
      case Kind::computed:
      case Kind::own: break;
    }
    return nullptr;
  }
  void* in(R& r) const { return const_cast<void*>(in(static_cast<const R&>(r))); }
};

// A field's own reader: `Read` (Result<T>(const Json&)) into `Member`. A T member takes the
// result; a std::optional<T> one is none for null, the result otherwise.
namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using record = C;
  using type = T;
};
template <class T>
struct OptionalOf {
  using type = void;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  using type = T;
};

template <auto Member, auto Read, class R>
Status read_member(const Json& v, R& into) {
  using M = typename MemberOf<decltype(Member)>::type;
  using T = typename decltype(Read(v))::value_type;
  auto& out = into.*Member;
  if constexpr (!std::is_same_v<T, M>) {
    static_assert(std::is_same_v<T, typename OptionalOf<M>::type>, "the reader's result is not the member's type");
    if (v.is_null()) {
      out.reset();
      return {};
    }
  }
  auto read = Read(v);
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}
}  // namespace detail

template <auto Member, auto Read, class R = typename detail::MemberOf<decltype(Member)>::record>
inline constexpr typename Field<R>::ReadOwn reads = &detail::read_member<Member, Read, R>;

// A member read only, by its own reader.
template <auto Member, auto Read, class R = typename detail::MemberOf<decltype(Member)>::record>
constexpr Field<R> read_by(std::string_view key) {
  return Field<R>(key, reads<Member, Read, R>);
}

// How many fields the JSON form requires.
template <class R>
constexpr std::size_t required_count(std::span<const Field<R>> fields) {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.required ? 1 : 0;
  return n;
}

// What null reads as in the JSON form for a member of a plain kind (a text, a number, a flag, a
// list) that is not required: the wrong type, or the record's default. A required one is always
// read as it stands.
enum class Nulls : uint8_t { refused, keep_default };

namespace detail {
// `value` points at the member of the field's kind.
void put(Json& object, std::string_view key, Kind kind, const void* value);
void put_value(Json& object, std::string_view key, Json value);
void write(json::MemberWriter& out, std::string_view key, Kind kind, const void* value);
void write_value(json::MemberWriter& out, std::string_view key, const Json& value);
void write_raw(json::MemberWriter& out, std::string_view key, std::string_view written);
void copy(Kind kind, const void* from, void* to);
// An optional member without a value (false for the kinds that always hold one).
bool absent(Kind kind, const void* value);
sqlite::Result<void> read(const sqlite::Statement& row, int column, Kind kind, void* value);
json::fields::StructReader::ReadValue json_value_reader(Kind kind, void* value, Nulls nulls = Nulls::refused);
// An empty object with room for `members` entries: filled in one go, it never moves its keys.
Json empty_object(std::size_t members = 0);
}  // namespace detail

// The field's member of `from` assigned to the same member of `to` (nothing for a computed one).
template <class R>
void copy_field(const Field<R>& f, const R& from, R& to) {
  if (f.kind != Kind::computed && f.kind != Kind::own) detail::copy(f.kind, f.in(from), f.in(to));
}

// The fields' members added to `object` in declared order.
template <class R>
void put_fields(Json& object, const R& r, std::span<const Field<R>> fields) {
  for (const auto& f : fields) {
    if (f.key.empty() || f.kind == Kind::own) continue;
    if (f.kind == Kind::computed) {
      Json value = f.member.computed(r);
      if (!(f.left_out_when_absent && value.is_null())) detail::put_value(object, f.key, std::move(value));
    } else if (!(f.left_out_when_absent && detail::absent(f.kind, f.in(r)))) {
      detail::put(object, f.key, f.kind, f.in(r));
    }
  }
}

template <class R>
Json to_json(const R& r, std::span<const Field<R>> fields) {
  Json object = detail::empty_object(fields.size());
  put_fields(object, r, fields);
  return object;
}

// Each record's object, in order, as one array.
template <class R>
Json list_to_json(const std::vector<R>& records, std::span<const Field<R>> fields) {
  Json list = Json::array();
  for (const auto& r : records) list.push_back(to_json<R>(r, fields));
  return list;
}

// Straight into a reply's text, the same bytes as json::write(to_json(...)).
template <class R>
void write_fields(json::MemberWriter& out, const R& r, std::span<const Field<R>> fields) {
  std::string part;
  for (const auto& f : fields) {
    if (f.key.empty() || f.kind == Kind::own) continue;
    if (f.write_text) {
      part.clear();
      f.write_text(r, part);
      detail::write_raw(out, f.key, part);
    } else if (f.kind == Kind::computed) {
      Json value = f.member.computed(r);
      if (!(f.left_out_when_absent && value.is_null())) detail::write_value(out, f.key, value);
    } else if (!(f.left_out_when_absent && detail::absent(f.kind, f.in(r)))) {
      detail::write(out, f.key, f.kind, f.in(r));
    }
  }
}


// The record's whole object, braces included, appended to `out`.
template <class R>
void write_object(std::string& out, const R& r, std::span<const Field<R>> fields) {
  json::MemberWriter writer(out);
  write_fields(writer, r, fields);
  writer.close();
}

// Every field that names a column, read strictly (sqlite::row's rules); the first failure is the
// result and the fields after it are left as they are.
template <class R>
sqlite::Result<void> read_row(const sqlite::Statement& row, R& r, std::span<const Field<R>> fields) {
  for (const auto& f : fields) {
    if (f.column == no_column) continue;
    if (auto read = detail::read(row, f.column, f.kind, f.in(r)); !read) return read;
  }
  return {};
}

// A reader of the record's JSON form (json::fields' rules) filling `r`: every field with a key but
// the computed ones without a reader of their own; a missing optional member keeps the record's
// default.
template <class R>
json::fields::StructReader json_reader(std::string_view name, R& r, std::span<const Field<R>> fields,
                                       json::fields::ArrayForm form = json::fields::ArrayForm::refused,
                                       Nulls nulls = Nulls::refused) {
  json::fields::StructReader reader(name, form);
  for (const auto& f : fields) {
    if (f.key.empty() || (f.kind == Kind::computed && !f.read_own)) continue;
    auto read = f.read_own ? json::fields::StructReader::ReadValue(
                                 [own = f.read_own, &r](const Json& v) { return own(v, r); })
                           : detail::json_value_reader(f.kind, f.in(r), f.required ? Nulls::refused : nulls);
    if (f.required) reader.required(f.key, std::move(read));
    else reader.optional(f.key, std::move(read));
  }
  return reader;
}

// The JSON form read into `r` by `json_reader`'s rules; the first failure is the result.
template <class R>
Status read_json(std::string_view name, const Json& value, R& r, std::span<const Field<R>> fields,
                 json::fields::ArrayForm form = json::fields::ArrayForm::refused) {
  return json_reader<R>(name, r, fields, form).read(value);
}

// A fresh record read by `json_reader`'s rules: a failure leaves nothing half read.
template <class R>
Result<R> read_record(std::string_view name, const Json& value, std::span<const Field<R>> fields,
                      json::fields::ArrayForm form = json::fields::ArrayForm::refused, Nulls nulls = Nulls::refused) {
  R r{};
  if (auto read = json_reader<R>(name, r, fields, form, nulls).read(value); !read)
    return std::unexpected(std::move(read.error()));
  return r;
}

// An array of records, each read by `read_record`.
template <class R>
Result<std::vector<R>> read_records(std::string_view name, const Json& value, std::span<const Field<R>> fields,
                                    json::fields::ArrayForm form = json::fields::ArrayForm::refused) {
  std::vector<R> out;
  auto read = json::fields::read_list(value, out, [&](const Json& e, R& r) {
    return json_reader<R>(name, r, fields, form).read(e);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace pellakin::record
