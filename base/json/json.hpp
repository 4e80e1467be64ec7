#pragma once
// One JSON type, a strict reader and two writers.
//
// The reader refuses duplicate object members, anything after the one value and nesting deeper
// than `max_depth`; integers stay integers. `write` keeps every object's members in their stored order (records, typed replies);
// `write_sorted` writes every object's keys in byte order (event payloads, built-up values).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin {

using Json = nlohmann::ordered_json;

namespace json {

// The one nesting limit of every reader: at most this many arrays and objects inside each other
// ("recursion limit exceeded at line {} column {}" beyond). A value read is copied, compared and
// written by recursive code; the limit keeps that walk shallow whoever sent the text.
inline constexpr std::size_t max_depth = 127;

// Exactly one JSON value, white space around it allowed, nested at most `max_depth` deep.
Result<Json> parse(std::string_view text);
// The same, except that a member given twice in one object keeps its last value: for formats
// whose writers may repeat a name.
Result<Json> parse_lenient(std::string_view text);
// As `parse`, except that an array or object nested deeper than `max_depth` reads as null
// rather than failing the whole text: for a reader of shallow members that must not lose a
// record to a deep part it never looks at.
Result<Json> parse_pruned(std::string_view text);

std::string write(const Json& value);
std::string write_sorted(const Json& value);
// Two-space indented form of `write`, for files people read.
std::string write_pretty(const Json& value);

// Shortest text that reads back to the same double: "2.0", "1e-7", "1e16", non-finite as "null".
std::string format_double(double value);
// The same for a 32-bit float: 1.0f / 3 is "0.33333334".
std::string format_float(float value);

// How the reader names a value it found: `string "x"`, "integer `5`", "floating point `1.5`",
// "boolean `true`", "null", "map", "sequence".
std::string describe(const Json& value);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(const Json& found, std::string_view expected);

// A JSON integer within the signed 64-bit range; nothing for 7.0, "7", 1e2 or a larger number.
std::optional<int64_t> as_int64(const Json& value);

}  // namespace json

// The exact byte count of json::write's (and write_sorted's) text for a value, counted without
// writing it: event payloads are charged by it against the replay buffer's byte budget.
std::size_t json_serialized_len(const Json& value);
// The bytes a text takes inside a written string, quotation marks not counted.
std::size_t json_escaped_len(std::string_view text);

}  // namespace pellakin
