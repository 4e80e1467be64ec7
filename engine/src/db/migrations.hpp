#pragma once
// The ordered schema scripts of the engine database. Script i brings `user_version` from i to
// i + 1; the list only ever grows, since files written by every earlier version are migrated
// by replaying it.
#include <array>
#include <cstdint>
#include <string_view>

#include "base/sqlite/sqlite.hpp"

namespace pellakin::db {

inline constexpr int SCHEMA_VERSION = 62;

extern const std::array<std::string_view, SCHEMA_VERSION> MIGRATIONS;

// Runs scripts `from` .. `to - 1`, each in its own transaction that also sets `user_version`.
// A failing script is rolled back and ends the run; the scripts before it stay committed.
sqlite::Result<void> run_migrations(sqlite::Database& db, int from, int to = SCHEMA_VERSION);

}  // namespace pellakin::db
