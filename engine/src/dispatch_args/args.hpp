#pragma once
// The argument keys, texts and value checks that a row's declared arguments are read by
// (declared_args.hpp), and turning a body's typed result into the reply.
//
// A parameter is named as the table spells it (snake_case); its key is `arg_key_name` of it.
// Every failure reads "invalid args `{key}` for command `{command}`: {reason}". What a text
// argument becomes (a file name, a program argument, ...) is declared in its row (TextUse).
#include <cstdint>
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

inline constexpr std::string_view kNulReason = "must not contain a NUL character";
// The reason a text too long for one program argument is refused, with its length.
std::string program_argument_reason(std::size_t bytes);
// The checks of a text that becomes a file name, program or header (no NUL), and of one that
// becomes a whole program argument as well (no NUL, and within what the kernel takes).
Status check_system_text(std::string_view text);
Status check_argument_text(std::string_view text);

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

// Replies. A body's error text passes through unchanged; a value becomes compact JSON.
// A body without a value: "null".
std::string unit_json();
Result<std::string> take_unit_reply(const Status& result);
// A typed reply or record: members in their declared order.
Result<std::string> take_record_reply(const Result<Json>& result);
// A text value, as one JSON string.
Result<std::string> take_text_reply(const Result<std::string>& result);

}  // namespace pellakin::dispatch
