#include "desktop/src/time/store/schema_functions.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::desktop::time {
namespace {

std::string_view argument_text(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

// The argument as JSON, a repeated member allowed as SQLite's own reader allows it: none for SQL
// NULL; an error when it does not parse.
std::optional<Result<Json>> schema_json_argument(sqlite3_value* value) {
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
  return json::parse_lenient(argument_text(value));
}

void schema_json_valid(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (sqlite3_value_type(argv[0]) == SQLITE_BLOB) return sqlite3_result_int(ctx, 0);
  sqlite3_result_int(ctx, json::parse_lenient(argument_text(argv[0])) ? 1 : 0);
}

void schema_json_type(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto argument = schema_json_argument(argv[0]);
  if (!argument) return sqlite3_result_null(ctx);
  if (!*argument) return sqlite3_result_error(ctx, "malformed JSON", -1);
  const Json& value = **argument;
  const char* name = "null";
  if (value.is_boolean()) name = value.get<bool>() ? "true" : "false";
  else if (value.is_number_integer()) name = "integer";
  else if (value.is_number_float()) name = "real";
  else if (value.is_string()) name = "text";
  else if (value.is_array()) name = "array";
  else if (value.is_object()) name = "object";
  sqlite3_result_text(ctx, name, -1, SQLITE_STATIC);
}

void schema_json_array_length(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto argument = schema_json_argument(argv[0]);
  if (!argument) return sqlite3_result_null(ctx);
  if (!*argument) return sqlite3_result_error(ctx, "malformed JSON", -1);
  const Json& value = **argument;
  sqlite3_result_int64(ctx, value.is_array() ? static_cast<sqlite3_int64>(value.size()) : 0);
}

}  // namespace

int register_schema_json_functions(sqlite3* db) {
  constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  struct Entry {
    const char* name;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  for (const Entry& e : {Entry{"json_valid", schema_json_valid}, Entry{"json_type", schema_json_type},
                         Entry{"json_array_length", schema_json_array_length}})
    if (int rc = sqlite3_create_function_v2(db, e.name, 1, flags, nullptr, e.fn, nullptr, nullptr, nullptr);
        rc != SQLITE_OK)
      return rc;
  return SQLITE_OK;
}

}  // namespace pellakin::desktop::time
