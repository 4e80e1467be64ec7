#pragma once
// The thread "agent-ingest": one pass over the session files, its batch posted to the tracker.
#include <atomic>
#include <memory>
#include <string>

#include "desktop/src/agents/ingest_batch.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop::tracker {

// False when the thread could not start. A batch the tracker can no longer take clears `running`.
bool start_agent_ingest_thread(TrackerSender sender, std::string home, agents::IngestState state, uint64_t generation,
                               std::shared_ptr<std::atomic<bool>> running);

}  // namespace pellakin::desktop::tracker
