#include "desktop/src/commands/time_permissions.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/async/async_lock.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/src/commands/bodies.hpp"
#include "desktop/src/commands/time.hpp"
#include "desktop/src/tracker/front_tab_reads.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop {
namespace {

// One ask per browser at a time: a call that comes while one runs takes that one's answer, so a
// page cannot pile up launches, prompts or waiting threads.
struct BrowserAskFlight {
  async::AsyncLock turn;
  std::mutex mutex;  // guards the four below, never held across a wait
  bool running = false;
  uint64_t started = 0;
  uint64_t finished = 0;
  AutomationGrant last = AutomationGrant::unknown;
};

BrowserAskFlight& browser_ask_flight(const std::string& bundle_id) {
  static std::mutex flights_mutex;
  static std::map<std::string, std::unique_ptr<BrowserAskFlight>> flights;  // known browsers only
  std::lock_guard lock(flights_mutex);
  auto& slot = flights[bundle_id];
  if (!slot) slot = std::make_unique<BrowserAskFlight>();
  return *slot;
}

rt::Task<AutomationGrant> ask_browser_once(std::shared_ptr<tracker::TrackerHandle> handle, std::string bundle_id) {
  auto& flight = browser_ask_flight(bundle_id);
  uint64_t wanted = 0;
  {
    std::lock_guard lock(flight.mutex);
    wanted = flight.running ? flight.started : flight.started + 1;
  }
  auto taking = flight.turn.lock();
  co_await std::move(taking);
  {
    std::lock_guard lock(flight.mutex);
    if (flight.finished >= wanted) {
      const auto joined = flight.last;
      flight.turn.unlock();
      co_return joined;
    }
    flight.running = true;
    ++flight.started;
  }
  auto asking = rt::run_blocking([handle, bundle_id] {
    const auto grant = ask_browser_permission(*handle->platform, bundle_id);
    (void)tracker::send_tracker_message(
        handle->commands,
        tracker::TrackerMsg{tracker::TrackerMsg::System{{tracker::SystemEvent::Kind::access_changed, {}, false}}});
    return grant;
  });
  auto asked = co_await std::move(asking);
  const auto grant = asked ? *asked : AutomationGrant::unknown;
  {
    std::lock_guard lock(flight.mutex);
    flight.running = false;
    flight.finished = flight.started;
    flight.last = grant;
  }
  flight.turn.unlock();
  co_return grant;
}

}  // namespace

rt::Task<Result<Json>> time_ask_browser_command(CommandInputs in) {
  const auto bundle_id = in.text("bundle");
  if (!tracker::browser_name_for_bundle(bundle_id)) co_return Json(tracker::automation_grant_text(AutomationGrant::unknown));
  auto handle = tracker_of(in);
  if (!handle) co_return std::unexpected(handle.error());
  auto asking = ask_browser_once(*handle, bundle_id);
  const auto grant = co_await std::move(asking);
  co_return Json(tracker::automation_grant_text(grant));
}

Json time_permissions_reply(TrackerPlatform& platform, const tracker::TimeSettings& settings) {
  Json browsers = Json::array();
  for (const auto& known : tracker::known_browsers) {
    const std::string id(known.bundle_id);
    const bool installed = platform.app_installed(id);
    const auto enabled = settings.browsers.find(id);
    const auto grant = installed ? tracker::automation_grant(platform, id, false) : AutomationGrant::unknown;
    Json row = Json::object();
    row["bundle"] = id;
    row["name"] = std::string(known.name);
    row["installed"] = installed;
    row["enabled"] = enabled != settings.browsers.end() && enabled->second;
    row["grant"] = tracker::automation_grant_text(grant);
    // Only while it is not read: what the user can do about a launcher this program leaves alone.
    if (grant != AutomationGrant::granted)
      if (auto remedy = platform.browser_remedy(id)) row["remedy"] = std::move(*remedy);
    browsers.push_back(std::move(row));
  }
  Json out = Json::object();
  out["supported"] = true;
  out["accessibility"] = platform.accessibility_trusted();
  out["browsers"] = std::move(browsers);
  return out;
}

AutomationGrant ask_browser_permission(TrackerPlatform& platform, const std::string& bundle_id) {
  if (!tracker::browser_name_for_bundle(bundle_id)) return AutomationGrant::unknown;
  if (!platform.app_running(bundle_id)) {
    platform.launch_app_hidden(bundle_id);
    std::this_thread::sleep_for(kBrowserStartWait);
  }
  return tracker::automation_grant(platform, bundle_id, true);
}

Result<Json> time_permissions_command(const CommandInputs& in) {
  auto handle = tracker_of(in);
  if (!handle) return std::unexpected(handle.error());
  return time_permissions_reply(*(*handle)->platform, tracker::time_settings_snapshot(*(*handle)->shared));
}

}  // namespace pellakin::desktop
