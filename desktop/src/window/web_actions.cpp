#include "desktop/src/window/web_actions.hpp"

#include <array>
#include <atomic>
#include <boost/url/parse.hpp>
#include <chrono>
#include <mutex>

#include "base/rt/runtime.hpp"
#include "desktop/src/agents/switch_on/agents_switch_on.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/links/url_class.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/app/system_notifications.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"
#include "desktop/src/tracker/service_sync/time_sync.hpp"
#include "desktop/src/tray/tray_window.hpp"
#include "desktop/src/update/update_banner.hpp"
#include "desktop/src/update/update_install.hpp"
#include "desktop/src/update/update_state.hpp"
#include "desktop/src/voice/voice_state.hpp"

namespace pellakin::desktop {
namespace {

using Kind = WebAction::Kind;

// Per kind, in the kinds' order.
constexpr std::array<int64_t, 7> kWebActionMinIntervalMs = {2000, 1000, 5000, 3000, 2000, 2000, 1000};

std::mutex g_web_action_mutex;
std::array<std::optional<int64_t>, 7> g_web_action_last_run;

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The page that asked: the main window's address, else the last in-app page.
std::optional<std::string> requesting_page(Shell& shell) {
  for (const auto& w : shell.windows())
    if (w.label == kMainLabel && !w.url.empty()) return w.url;
  return last_main_url();
}

bool on_dashboard(const std::string& page) {
  auto parsed = boost::urls::parse_uri(page);
  if (!parsed) return false;
  std::string_view path = parsed->encoded_path();
  return path == "/dashboard" || path.starts_with("/dashboard/");
}

std::optional<WebActionRefusal> gate(Shell& shell, const WebAction& action) {
  const bool banner = action.kind == Kind::UpdateInstall || action.kind == Kind::UpdateLater;
  const auto refusal = banner ? WebActionRefusal::NotTheBanner : WebActionRefusal::NotOnTheDashboard;
  auto page = requesting_page(shell);
  if (!page || classify_url(main_service_url(shell), *page) != UrlClass::InApp) return refusal;
  if (banner) {
    const std::string& key = update::update_banner_key();
    return key.size() == 32 && action.key == key ? std::nullopt : std::optional(refusal);
  }
  return on_dashboard(*page) ? std::nullopt : std::optional(refusal);
}

// Stamps the kind's slot unless it ran within its interval.
bool take_slot(Kind kind) {
  const auto index = static_cast<size_t>(kind);
  std::lock_guard lock(g_web_action_mutex);
  const int64_t now = wall_ms();
  auto& last = g_web_action_last_run[index];
  if (last && std::max<int64_t>(now - *last, 0) < kWebActionMinIntervalMs[index]) return false;
  last = now;
  return true;
}

const char* tab_name(AppTab tab) {
  switch (tab) {
    case AppTab::Today: return "today";
    case AppTab::Focus: return "focus";
    case AppTab::Tracking: return "tracking";
    case AppTab::Agents: return "agents";
    case AppTab::Voice: return "voice";
  }
  return "today";
}

rt::Task<void> switch_agents_off_task(std::shared_ptr<runner::EngineSupervisor> supervisor) {
  auto work = [supervisor] { supervisor->disable_agents(); };
  auto stopping = rt::run_blocking(std::move(work));
  // Written whatever the stop did.
  (void)co_await std::move(stopping);
  log::info(log::kApp, "agents: switched off on this computer");
}

void sync_now(Shell& shell) {
  auto time = shell.managed().get<tracker::TimeState>();
  if (!time) return;
  const bool on = time->tracker && tracker::time_settings_snapshot(*time->tracker->shared).sync_enabled;
  if (on) {
    tracker::kick_time_sync(*time, true);
    return;
  }
  show_notification(shell, "Daily totals are off", "Turn on Send daily totals in the Tracking tab to sync.");
  goto_tab(shell, "tracking");
}

void carry_out(Shell& shell, const WebAction& action) {
  switch (action.kind) {
    case Kind::VoiceNote:
      if (auto voice = shell.managed().get<voice::VoiceState>()) {
        std::lock_guard lock(voice->mutex);
        voice->activity.project_hint = action.project;
      }
      goto_tab(shell, "voice");
      break;
    case Kind::ShowTab: goto_tab(shell, tab_name(action.tab)); break;
    case Kind::SyncNow: sync_now(shell); break;
    case Kind::RunnerEnable: runner_enable(shell, action.code); break;
    case Kind::RunnerDisable:
      if (auto supervisor = shell.managed().get<runner::EngineSupervisor>())
        rt::spawn(switch_agents_off_task(std::move(supervisor)));
      break;
    case Kind::UpdateInstall: update::start_update_install(shell); break;
    case Kind::UpdateLater:
      update::update_record().banner_dismissed = true;
      update::refresh_update_banner(shell);
      break;
  }
}

}  // namespace

void run_web_action(Shell& shell, const WebAction& action) {
  if (auto refused = gate(shell, action)) {
    log::info(log::kApp, "web action: ignored ({})", refusal_name(*refused));
    return;
  }
  if (!take_slot(action.kind)) {
    log::info(log::kApp, "web action: rate limited");
    return;
  }
  carry_out(shell, action);
}

}  // namespace pellakin::desktop
