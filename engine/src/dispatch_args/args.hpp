#pragma once
// Reading a command's named arguments out of its JSON arguments value, and turning a body's
// typed result into the reply.
//
// Every reader takes the arguments value, the command's base name and the parameter name as the
// table spells it (snake_case). The argument's key is `arg_key_name` of the parameter. An
// arguments value that is not an object counts as an object without members. Optional readers
// give nothing for a missing key and for JSON null; required readers fail on a missing key.
// Every failure reads "invalid args `{key}` for command `{command}`: {reason}". A text argument
// that names a path, a name, a program or a program's argument (its last word path, name, dir,
// folder, workspace, cwd, file, root or id, or their plurals; command, commands, args, branch,
// ref or base) is refused when it holds a NUL character.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::dispatch {

// agent_id -> agentId, r#type -> type, _x -> x, a__b -> aB.
std::string arg_key_name(std::string_view param);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key(std::string_view command, std::string_view key);

// Whether a text argument of this name names a path or a name, and so is refused with a NUL.
bool names_a_path_or_name(std::string_view param);
inline constexpr std::string_view kNulReason = "must not contain a NUL character";

// Conversions with the JSON reader's messages as errors.
Result<int64_t> json_as_i64(const Json& v);
Result<int32_t> json_as_i32(const Json& v);
Result<uint64_t> json_as_u64(const Json& v);
Result<double> json_as_f64(const Json& v);
Result<bool> json_as_bool(const Json& v);
Result<std::string> json_as_string(const Json& v);
Result<std::vector<std::string>> json_as_strings(const Json& v);
Result<std::vector<int64_t>> json_as_i64s(const Json& v);
Result<std::map<std::string, std::string>> json_as_string_map(const Json& v);

// Text.
Result<std::string> command_arg_string(const Json& args, std::string_view command, std::string_view param);
Result<std::optional<std::string>> command_arg_opt_string(const Json& args, std::string_view command,
                                                          std::string_view param);
// Signed 64-bit integer: an integer number in range; 12.0 and "12" are refused.
Result<int64_t> command_arg_i64(const Json& args, std::string_view command, std::string_view param);
Result<std::optional<int64_t>> arg_opt_int(const Json& args, std::string_view command, std::string_view param);
// Signed 32-bit integer (process ids).
Result<int32_t> command_arg_i32(const Json& args, std::string_view command, std::string_view param);
// Unsigned integer (counts and limits).
Result<std::optional<uint64_t>> arg_opt_u64(const Json& args, std::string_view command, std::string_view param);
// Any JSON number, as a double.
Result<std::optional<double>> arg_opt_f64(const Json& args, std::string_view command, std::string_view param);
// true or false only.
Result<bool> command_arg_bool(const Json& args, std::string_view command, std::string_view param);
Result<std::optional<bool>> arg_opt_bool(const Json& args, std::string_view command, std::string_view param);
// An array whose elements are all strings.
Result<std::vector<std::string>> parse_id_list_arg(const Json& args, std::string_view command,
                                                   std::string_view param);
Result<std::optional<std::vector<std::string>>> parse_command_args(const Json& args, std::string_view command,
                                                                   std::string_view param);
// An object whose member values are all strings.
Result<std::optional<std::map<std::string, std::string>>> arg_opt_string_map(const Json& args,
                                                                              std::string_view command,
                                                                              std::string_view param);

// Records: the reader turns the member's value into the record, its error text being the reason.
template <class T>
using RecordReader = std::function<Result<T>(const Json&)>;

// The member itself (present, null included), or nothing when the key is missing.
const Json* find_arg(const Json& args, std::string_view key);

template <class T>
Result<T> command_arg_record(const Json& args, std::string_view command, std::string_view param,
                             const RecordReader<T>& read) {
  std::string key = arg_key_name(param);
  const Json* v = find_arg(args, key);
  if (!v) return std::unexpected(invalid_args(key, command, missing_key(command, key)));
  auto r = read(*v);
  if (!r) return std::unexpected(invalid_args(key, command, r.error()));
  return r;
}

template <class T>
Result<std::optional<T>> arg_opt_record(const Json& args, std::string_view command, std::string_view param,
                                        const RecordReader<T>& read) {
  std::string key = arg_key_name(param);
  const Json* v = find_arg(args, key);
  if (!v || v->is_null()) return std::optional<T>();
  auto r = read(*v);
  if (!r) return std::unexpected(invalid_args(key, command, r.error()));
  return std::optional<T>(std::move(*r));
}

// Replies. A body's error text passes through unchanged; a value becomes compact JSON.
// A body without a value: "null".
std::string unit_json();
Result<std::string> take_unit_reply(const Status& result);
// A built-up JSON value: every object's keys in byte order.
Result<std::string> take_value_reply(const Result<Json>& result);
// A typed reply or record: members in their declared order.
Result<std::string> take_record_reply(const Result<Json>& result);
// A text value, as one JSON string.
Result<std::string> take_text_reply(const Result<std::string>& result);

}  // namespace pellakin::dispatch
