#include "engine/src/memory/memory_changes.hpp"

#include <map>
#include <string>
#include <vector>

#include "engine/src/core/locked.hpp"

namespace pellakin::memory {
namespace {

constexpr int64_t hour_ms = 3'600'000;

using ChangeTimes = std::map<std::string, std::vector<int64_t>, std::less<>>;

core::Locked<ChangeTimes>& memory_changes() {
  static core::Locked<ChangeTimes> table;
  return table;
}

}  // namespace

Status check_memory_rate(std::string_view agent_id, int64_t now_ms) {
  return memory_changes().with([&](ChangeTimes& table) -> Status {
    for (auto it = table.begin(); it != table.end();) {
      std::erase_if(it->second, [&](int64_t t) { return now_ms - t >= hour_ms; });
      it = it->second.empty() ? table.erase(it) : std::next(it);
    }
    auto mine = table.find(agent_id);
    if (mine != table.end() && mine->second.size() >= max_memory_changes_per_hour)
      return fail("rate limit reached: at most 30 memory changes per hour");
    return {};
  });
}

void record_memory_change(std::string_view agent_id, int64_t now_ms) {
  memory_changes().with([&](ChangeTimes& table) {
    auto it = table.find(agent_id);
    if (it == table.end()) it = table.emplace(std::string(agent_id), std::vector<int64_t>{}).first;
    it->second.push_back(now_ms);
  });
}

}  // namespace pellakin::memory
