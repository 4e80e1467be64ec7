#include "desktop/src/time/store/schema_functions.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace pellakin::desktop::time {
namespace {

// The argument as JSON: none for SQL NULL; a discarded value when it does not parse.
std::optional<nlohmann::json> schema_json_argument(sqlite3_value* value) {
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  const std::string_view view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
  return nlohmann::json::parse(view, nullptr, false);
}

void schema_json_valid(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (sqlite3_value_type(argv[0]) == SQLITE_BLOB) return sqlite3_result_int(ctx, 0);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  sqlite3_result_int(ctx, nlohmann::json::accept(view) ? 1 : 0);
}

void schema_json_type(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto value = schema_json_argument(argv[0]);
  if (!value) return sqlite3_result_null(ctx);
  if (value->is_discarded()) return sqlite3_result_error(ctx, "malformed JSON", -1);
  const char* name = "null";
  if (value->is_boolean()) name = value->get<bool>() ? "true" : "false";
  else if (value->is_number_integer()) name = "integer";
  else if (value->is_number_float()) name = "real";
  else if (value->is_string()) name = "text";
  else if (value->is_array()) name = "array";
  else if (value->is_object()) name = "object";
  sqlite3_result_text(ctx, name, -1, SQLITE_STATIC);
}

void schema_json_array_length(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto value = schema_json_argument(argv[0]);
  if (!value) return sqlite3_result_null(ctx);
  if (value->is_discarded()) return sqlite3_result_error(ctx, "malformed JSON", -1);
  sqlite3_result_int64(ctx, value->is_array() ? static_cast<sqlite3_int64>(value->size()) : 0);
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
