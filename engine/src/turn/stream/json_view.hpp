#pragma once
// Lenient member readings over a parsed line (simdjson DOM): a member of the wrong kind counts
// as absent. Only the stream readers include this header.
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellakin::turn::view {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

struct LineParser {
  simdjson::dom::parser parser;
  std::string buffer;  // the line with the padding simdjson reads past its end
};

// The line as one JSON value, or nothing (not JSON, trailing text, a member name repeated in one
// object). The element lives until the parser reads its next line.
std::optional<element> parse_line(LineParser& scratch, std::string_view line);

inline std::optional<object> as_object(element v) {
  object o;
  if (v.get_object().get(o)) return std::nullopt;
  return o;
}

inline std::optional<array> as_array(element v) {
  array a;
  if (v.get_array().get(a)) return std::nullopt;
  return a;
}

inline std::optional<element> member(element v, std::string_view key) {
  auto o = as_object(v);
  if (!o) return std::nullopt;
  element out;
  if (o->at_key(key).get(out)) return std::nullopt;
  return out;
}

inline std::optional<element> member(std::optional<element> v, std::string_view key) {
  if (!v) return std::nullopt;
  return member(*v, key);
}

inline std::optional<object> as_object_member(element v, std::string_view key) {
  auto m = member(v, key);
  if (!m) return std::nullopt;
  return as_object(*m);
}

// A JSON pointer such as "/event/type".
inline std::optional<element> pointer(element v, std::string_view path) {
  element out;
  if (v.at_pointer(path).get(out)) return std::nullopt;
  return out;
}

inline std::optional<std::string_view> str(std::optional<element> v) {
  if (!v) return std::nullopt;
  std::string_view s;
  if (v->get_string().get(s)) return std::nullopt;
  return s;
}

inline std::optional<std::string_view> str(element v, std::string_view key) { return str(member(v, key)); }

inline std::optional<std::string> owned(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// A JSON integer that fits 64 signed bits; anything else is absent.
inline std::optional<int64_t> opt_int(std::optional<element> v) {
  if (!v || v->type() != element_type::INT64) return std::nullopt;
  return v->get_int64().value_unsafe();
}

inline std::optional<int64_t> opt_int(element v, std::string_view key) { return opt_int(member(v, key)); }
inline int64_t int_or0(std::optional<element> v) { return opt_int(v).value_or(0); }
inline int64_t int_or0(element v, std::string_view key) { return opt_int(v, key).value_or(0); }
inline int64_t int_or0(std::optional<element> v, std::string_view key) { return opt_int(member(v, key)).value_or(0); }

// Any JSON integer, also one above the signed range.
inline bool is_integer(std::optional<element> v) {
  return v && (v->type() == element_type::INT64 || v->type() == element_type::UINT64);
}

// Any JSON number as a double.
inline std::optional<double> number(std::optional<element> v) {
  if (!v) return std::nullopt;
  switch (v->type()) {
    case element_type::INT64: return static_cast<double>(v->get_int64().value_unsafe());
    case element_type::UINT64: return static_cast<double>(v->get_uint64().value_unsafe());
    case element_type::DOUBLE: return v->get_double().value_unsafe();
    default: return std::nullopt;
  }
}

inline bool is_true(std::optional<element> v) {
  bool b = false;
  return v && !v->get_bool().get(b) && b;
}

inline bool is_null(std::optional<element> v) { return v && v->is_null(); }

// An object's members in ascending byte order of their names (the order the rules speak of).
std::vector<std::pair<std::string_view, element>> sorted_members(object o);

// a + b without overflow.
inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// Sum of input, cache-read and cache-creation tokens of a usage object.
inline int64_t context_sum(std::optional<element> usage) {
  if (!usage) return 0;
  return sat_add(sat_add(int_or0(*usage, "input_tokens"), int_or0(*usage, "cache_read_input_tokens")),
                 int_or0(*usage, "cache_creation_input_tokens"));
}

}  // namespace pellakin::turn::view
