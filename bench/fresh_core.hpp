#pragma once
// The engine state on a fresh database in a folder, as the benchmark programs start from it.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::bench {

// Null after saying on standard error why the database did not open.
inline core::CorePtr open_fresh_core(const std::filesystem::path& data_dir) {
  auto core = std::make_shared<core::Core>();
  core->data_dir = data_dir;
  auto db = db::open_database(data_dir / std::string(db::DATABASE_FILE));
  if (!db) {
    std::fprintf(stderr, "cannot open the database: %s\n", db.error().message.c_str());
    return nullptr;
  }
  core->db = std::move(*db);
  return core;
}

}  // namespace pellakin::bench
