#pragma once
// The settings record read under the engine state's database lock. Kept apart from
// db/settings.hpp so that the database module needs nothing of the engine state to build.
#include <utility>

#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::core {

// Every command and task that needs the settings reads them afresh through this.
inline Result<db::Settings> load_settings(Core& core) {
  auto r = core.with_db([](sqlite::Database& db) { return db::read_settings(db); });
  if (!r) return fail(db::sql_error_text(r.error()));
  return std::move(*r);
}

}  // namespace pellakin::core
