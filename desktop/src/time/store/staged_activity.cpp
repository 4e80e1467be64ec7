#include "desktop/src/time/store/staged_activity.hpp"

namespace pellakin::desktop::time {
namespace {

template <class Map>
void trim_staged_spans(Map& staged, const std::map<uint64_t, int64_t>& rows) {
  auto it = staged.begin();
  while (staged.size() > kStagedSpanLimit && it != staged.end()) {
    if (rows.contains(it->first))
      ++it;
    else
      it = staged.erase(it);
  }
}

}  // namespace

void stage_pending_rows(StagedActivity& staged, std::vector<PendingRow> rows) {
  for (auto& row : rows) {
    if (auto* window = std::get_if<WindowSpan>(&row)) {
      const uint64_t key = window->key;
      staged.windows.insert_or_assign(key, std::move(*window));
      trim_staged_spans(staged.windows, staged.window_rows);
    } else {
      auto& presence = std::get<PresenceSpan>(row);
      const uint64_t key = presence.key;
      staged.presence.insert_or_assign(key, std::move(presence));
      trim_staged_spans(staged.presence, staged.presence_rows);
    }
  }
}

void record_sys_event(StagedActivity& staged, std::string kind, int64_t at_ms) {
  staged.events.push_back({std::move(kind), at_ms});
  if (staged.events.size() > kStagedEventLimit) staged.events.pop_front();
}

}  // namespace pellakin::desktop::time
