#include "desktop/src/tracker/agent_ingest/ingest_thread.hpp"

#include <sstream>

#include "desktop/src/agents/session_files.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/tracker/agent_ingest/agent_ingest.hpp"
#include "desktop/src/tracker/named_thread.hpp"

namespace pellakin::desktop::tracker {
namespace {

void log_bad_lines(const agents::IngestCounters& c) {
  if (c.bad_lines == 0) return;
  std::ostringstream numbers;
  for (std::size_t i = 0; i < c.bad_line_numbers.size(); ++i) numbers << (i ? "," : "") << c.bad_line_numbers[i];
  log::warn(kIngestLog, "agent ingest: {} lines, {} skipped, {} unreadable (lines {}), {} unknown keys", c.lines_seen,
            c.lines_skipped, c.bad_lines, numbers.str(), c.unknown_keys.size());
}

}  // namespace

bool start_agent_ingest_thread(TrackerSender sender, std::string home, agents::IngestState state, uint64_t generation,
                               std::shared_ptr<std::atomic<bool>> running) {
  auto shared_state = std::make_shared<agents::IngestState>(std::move(state));
  return start_detached_thread("agent-ingest", [sender, home, shared_state, generation, running]() mutable {
    agents::IngestCounters counters;
    auto batch = agents::run_ingest_pass(home, std::move(*shared_state), generation, counters);
    log_bad_lines(counters);
    TrackerMsg message{std::move(batch)};
    if (sender.send(std::move(message))) running->store(false);
  });
}

}  // namespace pellakin::desktop::tracker
