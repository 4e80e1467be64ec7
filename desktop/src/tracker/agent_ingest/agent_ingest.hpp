#pragma once
// Applying an ingest pass to time.db on the tracker thread: per file one immediate transaction
// keeps its cursor and session, rebuilds its spans, records its prompts and usage; a last one
// marks the files that vanished.
#include <cstdint>
#include <vector>

#include "desktop/src/agents/ingest_batch.hpp"
#include "desktop/src/time/store/time_store.hpp"

namespace pellakin::desktop::tracker {

inline constexpr std::string_view kIngestLog = "corvessa_desktop_lib::tracker::engine_ingest";

// True when every file was applied and the gone marks were written.
bool agent_ingest_step(time::TimeStore& store, const agents::IngestBatch& batch);
// Every live or gone cursor (retired ones left out); empty without the agent tables.
time::TimeResult<std::vector<agents::KnownFile>> load_cursor_snapshot(time::TimeDb& db);

// The file's spans rebuilt with its new events, then its prompts; inside the caller's transaction.
time::TimeResult<void> write_file_events(time::TimeDb& db, int64_t session_id, int64_t cursor_id,
                                         const time::ZoneSetting& zone, const std::vector<agents::AgentEvent>& events);
time::TimeResult<void> upsert_usage_rows(time::TimeDb& db, int64_t cursor_id, agents::SessionSource source,
                                         const std::vector<agents::AgentUsageRecord>& records,
                                         const time::ZoneSetting& zone);

}  // namespace pellakin::desktop::tracker
