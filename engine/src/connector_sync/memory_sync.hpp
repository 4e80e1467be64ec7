#pragma once
// The memories of the service's agents kept in step with the service: the local changes and
// deletions sent up, the service's changes applied, the newer side winning (a tie stays local).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::connector {

// What one request sent, kept until its answer has been applied.
struct MemoryPush {
  std::vector<std::pair<int64_t, int64_t>> sent_memories;  // memory id, the updated_at sent
  std::vector<std::string> sent_deletions;                 // tombstone remote ids
  std::vector<std::string> agents;                         // remote agent ids, in request order
  bool sends_changes() const { return !sent_memories.empty() || !sent_deletions.empty(); }
};

struct MemoryRequest {
  Json body;
  MemoryPush push;
};

// Hold the database lock. Memories sent for the first time get their remote id here (stored at
// once and kept even when a later read fails).
sqlite::Result<MemoryRequest> build_memory_push(sqlite::Database& db);

// One immediate transaction, rolled back on any error: the sent rows confirmed by value, then
// the answer's items applied. Whether some agent's element said more is waiting. Hold the lock.
sqlite::Result<bool> sync_memories(sqlite::Database& db, const MemoryPush& push, const Json& answer);

}  // namespace pellakin::connector
