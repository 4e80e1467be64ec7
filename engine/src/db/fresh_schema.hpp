#pragma once
// The schema a new database file gets: what replaying every schema script on an empty database
// leaves, written once at build time (fresh_schema/dump_fresh_schema.cpp) and run as one script.
#include <string_view>

namespace pellakin::db {

extern const std::string_view FRESH_SCHEMA;

}  // namespace pellakin::db
