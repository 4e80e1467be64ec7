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
// The templates only pick the member's address; the work is done once, in record_fields.cpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_fields.hpp"
#include "base/json/member_writer.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::record {

enum class Kind : uint8_t {
  text, opt_text, integer, opt_integer, u32, opt_u32, u64, opt_u64, flag, real, opt_real, text_list, json, computed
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
    Json R::*json;
    Compute computed;
  } member;
  WriteText write_text = nullptr;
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
  // A stored JSON text: unreadable or NULL reads as null.
  constexpr Field(std::string_view k, Json R::*m, int col = no_column)
      : key(k), kind(Kind::json), column(col), member{.json = m} {}
  // A member whose value the record works out (a nested form, a derived figure); written only.
  constexpr Field(std::string_view k, Compute f) : key(k), kind(Kind::computed), member{.computed = f} {}
  constexpr Field(std::string_view k, Compute f, WriteText w)
      : key(k), kind(Kind::computed), member{.computed = f}, write_text(w) {}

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
      case Kind::json: return &(r.*member.json);
      case Kind::computed: break;
    }
    return nullptr;
  }
  void* in(R& r) const { return const_cast<void*>(in(static_cast<const R&>(r))); }
};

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
json::fields::StructReader::ReadValue json_value_reader(Kind kind, void* value);
// An empty object with room for `members` entries: filled in one go, it never moves its keys.
Json empty_object(std::size_t members = 0);
}  // namespace detail

// The field's member of `from` assigned to the same member of `to` (nothing for a computed one).
template <class R>
void copy_field(const Field<R>& f, const R& from, R& to) {
  if (f.kind != Kind::computed) detail::copy(f.kind, f.in(from), f.in(to));
}

// The fields' members added to `object` in declared order.
template <class R>
void put_fields(Json& object, const R& r, std::span<const Field<R>> fields) {
  for (const auto& f : fields) {
    if (f.key.empty()) continue;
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
    if (f.key.empty()) continue;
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

// A reader of the record's JSON form (json::fields' rules) filling `r`: every written field but
// the computed ones; a missing optional member keeps the record's default.
template <class R>
json::fields::StructReader json_reader(std::string_view name, R& r, std::span<const Field<R>> fields,
                                       json::fields::ArrayForm form = json::fields::ArrayForm::refused) {
  json::fields::StructReader reader(name, form);
  for (const auto& f : fields) {
    if (f.key.empty() || f.kind == Kind::computed) continue;
    if (f.required) reader.required(f.key, detail::json_value_reader(f.kind, f.in(r)));
    else reader.optional(f.key, detail::json_value_reader(f.kind, f.in(r)));
  }
  return reader;
}

}  // namespace pellakin::record
