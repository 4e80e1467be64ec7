#include "engine/src/coding_git/coding_status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "engine/src/coding_git/thread_context.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::coding_git {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto coding_status_spacing = std::chrono::milliseconds(500);

struct CodingStatusSchedule {
  std::mutex lock;
  CodingStatusDue due;
};

CodingStatusSchedule& coding_status_schedule() {
  static auto* schedule = new CodingStatusSchedule();
  return *schedule;
}

rt::Task<void> refresh_coding_status(core::CorePtr core, std::string agent_id, std::optional<int64_t> thread_id,
                                     Clock::time_point due) {
  if (due > Clock::now()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto context = co_await rt::run_blocking([&] { return agent_thread_context(*core, agent_id, thread_id); });
  if (!context) co_return;
  GitStatus status = co_await git_status_porcelain(context->folder, false);
  if (!status.is_repo) co_return;
  core::emit_event_json(*core, core::events::coding_status, coding_status_payload(agent_id, thread_id, status));
}

}  // namespace

Clock::time_point next_coding_status_due(CodingStatusDue& due, const CodingStatusKey& key, Clock::time_point now) {
  std::erase_if(due, [&](const auto& entry) { return entry.second + coding_status_spacing <= now; });
  auto [it, fresh] = due.try_emplace(key, now);
  if (!fresh) it->second = std::max(now, it->second + coding_status_spacing);
  return it->second;
}

Json coding_status_payload(const std::string& agent_id, std::optional<int64_t> thread_id, const GitStatus& status) {
  Json o = Json::object();
  o["agentId"] = agent_id;
  o["threadId"] = json::fields::value_or_null(thread_id);
  o["branch"] = json::fields::value_or_null(status.branch);
  o["dirty"] = static_cast<int64_t>(status.files.size());
  o["ahead"] = status.ahead;
  o["behind"] = status.behind;
  return o;
}

void schedule_coding_status(const core::CorePtr& core, const std::string& agent_id, std::optional<int64_t> thread_id) {
  auto& schedule = coding_status_schedule();
  Clock::time_point due;
  {
    std::lock_guard hold(schedule.lock);
    due = next_coding_status_due(schedule.due, CodingStatusKey(agent_id, thread_id), Clock::now());
  }
  rt::spawn(refresh_coding_status(core, agent_id, thread_id, due));
}

}  // namespace pellakin::coding_git
