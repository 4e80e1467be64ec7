#pragma once
// The data import: an export archive is checked, unpacked into a private folder of the data
// folder, its database brought to the current schema, switched off where it would act on its
// own, scrubbed, and staged as "import-staging" with its journal. Live data is never touched;
// the next opening of the engine state swaps the staged set in.
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::xfer {

// Runs on the blocking pool; on success the staged folder is in place.
Status import_data_body(core::Core& core, std::string_view path);
// {"restartRequired":true,"devices":TEXT}: the restart and the pairings to make again.
Json import_reply_json();

// The changes made to the archived database inside the import's transaction, as the notes of
// the trace line. `worktree_roots` are the folders a kept worktree must lie in.
Result<std::vector<std::string>> prepare_imported_database(sqlite::Database& db,
                                                           const std::vector<std::string>& worktree_roots);

}  // namespace pellakin::xfer
