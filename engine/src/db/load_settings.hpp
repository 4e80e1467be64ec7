#pragma once
// The settings record read under the engine state's database lock. Kept apart from
// settings.hpp so that the database module needs nothing of the engine state to build.
#include <utility>

#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::db {

// Every command and task that needs the settings reads them afresh through this.
inline Result<Settings> load_settings(core::Core& core) {
  auto r = core.with_db([](sqlite::Database& db) { return read_settings(db); });
  if (!r) return fail(sql_error_text(r.error()));
  return std::move(*r);
}

}  // namespace pellakin::db
