#pragma once
// The JSON functions that time.db's CHECK constraints call, registered as innocuous on every
// connection: the connections do not trust functions named by the schema, and this system's
// SQLite does not mark its own JSON functions innocuous.
struct sqlite3;

namespace pellakin::desktop::time {

// json_valid(X), json_type(X) and json_array_length(X), read as RFC 8259 JSON.
int register_schema_json_functions(sqlite3* db);

}  // namespace pellakin::desktop::time
