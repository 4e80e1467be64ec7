#include "desktop/src/tracker/sampler/front_sampler.hpp"

#include <array>
#include <string_view>

#include "base/json/json.hpp"
#include "desktop/src/tracker/scan/scan_roots.hpp"
#include "desktop/src/time/redactor.hpp"
#include "desktop/src/time/system_apps.hpp"
#include "desktop/src/tracker/front_tab_reads.hpp"
#include "desktop/src/time/store/time_store.hpp"
#include "desktop/src/tracker/front_texts.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/tracker/time_settings.hpp"

#include <nlohmann/json.hpp>

namespace pellakin::desktop::tracker {
namespace {

constexpr uint64_t kUngrantedRecheckMs = 60'000;
// A browser that was just started shows its window to accessibility a moment after the window
// appears: the ungranted answers of a new process are asked again within seconds, less often
// as it goes on refusing, and once a minute after these (a dozen and a half asks in all).
constexpr std::array<uint64_t, 17> kEarlyRechecksMs = {1'000, 1'000, 1'000, 1'000, 1'000,  2'000,  2'000,  2'000, 2'000,
                                                       2'000, 5'000, 5'000, 5'000, 5'000, 10'000, 20'000, 30'000};

uint64_t ungranted_recheck_ms(uint32_t misses) {
  return misses >= 1 && misses <= kEarlyRechecksMs.size() ? kEarlyRechecksMs[misses - 1] : kUngrantedRecheckMs;
}

constexpr std::array<std::string_view, 9> kBrowserApps = {
    "ai.perplexity.comet",     "com.google.Chrome",  "com.brave.Browser",   "com.operasoftware.Opera",
    "com.apple.Safari",        "company.thebrowser.Browser", "org.mozilla.firefox", "com.microsoft.edgemac",
    "org.chromium.Chromium"};

bool listed_in(std::span<const std::string_view> list, std::string_view id) {
  for (auto entry : list)
    if (entry == id) return true;
  return false;
}

AutomationGrant cached_grant(ActivityState& state, TrackerPlatform& platform, const FrontApp& app, uint64_t now) {
  auto [it, fresh] = state.grant_cache.try_emplace(app.bundle_id);
  auto& probe = it->second;
  const bool settled = probe.grant == AutomationGrant::granted;
  const bool new_process = !settled && probe.pid != app.pid;
  if (fresh || new_process || (!settled && (probe.due || now - probe.probed_mono_ms >= ungranted_recheck_ms(probe.misses)))) {
    const uint32_t misses = fresh || new_process ? 0 : probe.misses;
    probe = {automation_grant(platform, app.bundle_id, false), now, app.pid, misses, false};
    if (probe.grant != AutomationGrant::granted) ++probe.misses;
  }
  if (probe.grant != AutomationGrant::granted)
    state.grant_recheck_due_ms = probe.probed_mono_ms + ungranted_recheck_ms(probe.misses);
  return probe.grant;
}

std::optional<std::string> front_window_property(TrackerPlatform& platform, const std::string& id,
                                                 std::string_view outer, std::string_view inner = {}) {
  auto specifier = property_specifier(outer, front_window_specifier());
  if (!inner.empty()) specifier = property_specifier(inner, std::move(specifier));
  return apple_event_get_text(platform, id, std::move(specifier));
}

std::optional<Site> front_browser_site(ActivityState& state, TrackerPlatform& platform, const FrontApp& app,
                                       uint64_t now) {
  const std::string& id = app.bundle_id;
  if (cached_grant(state, platform, app, now) != AutomationGrant::granted) return std::nullopt;
  std::optional<std::string> address;
  if (id == "com.apple.Safari") {
    address = front_window_property(platform, id, "cTab", "pURL");
  } else {
    if (auto mode = front_window_property(platform, id, "mode"); mode && !text::ascii_iequals(*mode, "normal"))
      return std::nullopt;
    address = front_window_property(platform, id, "acTa", "URL ");
  }
  if (!address) return std::nullopt;
  return reduce_site(*address);
}

void learn_app_category(ActivityState& state, TrackerPlatform& platform, const FrontApp& app, time::TimeStore* store) {
  if (state.app_categories.contains(app.bundle_id)) return;
  state.app_categories.emplace(app.bundle_id, platform.app_category(app));
  if (!store) return;
  Json map = Json::object();
  for (const auto& [id, category] : state.app_categories) map[id] = category;
  time::SampleAdds adds;
  adds.meta.emplace_back("app_categories", json::write(map));
  (void)time::add_sample(*store, std::move(adds));  // a failed write: the next new app rewrites it
}

// Dot-folders never, the documents folder only with the user's consent.
bool document_path_allowed(const ActivityState& state, std::string_view tilde_path) {
  const std::string_view below = tilde_path.substr(std::min<std::size_t>(2, tilde_path.size()));
  std::size_t at = 0;
  while (at < below.size()) {
    if (below[at] == '.') return false;
    const auto slash = below.find('/', at);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return scan_root_allowed(state.home_folder + std::string(tilde_path.substr(1)), state.home_folder,
                                   state.documents_consent);
}

}  // namespace

std::optional<FrontSample> sample_frontmost(ActivityState& state, TrackerPlatform& platform, time::TimeStore* store,
                                            uint64_t now_mono_ms, const std::function<bool()>& stop_waiting) {
  state.grant_recheck_due_ms.reset();
  auto app = platform.front_app();
  if (!app || app->bundle_id.empty()) return std::nullopt;
  const std::string display_name = app->name.value_or(app->bundle_id);

  ++state.sample_counter;
  if (state.sample_counter % 6 == 0) state.accessibility_trusted = platform.accessibility_trusted();
  FocusedWindowTexts texts;
  if (state.accessibility_trusted) texts = focused_window_texts(platform, *app);

  const auto mode_it = state.capture_modes.find(app->bundle_id);
  const std::string_view mode = mode_it == state.capture_modes.end() ? std::string_view("full") : mode_it->second;
  const bool browser = listed_in(kBrowserApps, app->bundle_id);

  // The capture mode is known before any address request: a browser kept at app level or
  // dropped is not asked.
  if (stop_waiting && stop_waiting()) return std::nullopt;
  std::optional<Site> site;
  if ((mode == "full" || mode == "domain") && state.consented_browsers.contains(std::string(browser_consent_bundle(app->bundle_id))))
    site = front_browser_site(state, platform, *app, now_mono_ms);

  learn_app_category(state, platform, *app, store);
  if (mode == "drop" || time::is_system_interface_app(app->bundle_id)) return std::nullopt;

  FrontSample sample;
  sample.bundle_id = app->bundle_id;
  sample.name = clean_app_name(display_name);
  if (mode == "full" && !browser) {
    if (texts.title)
      if (auto title = time::redact_text(scrub_title(*texts.title), 256); !title.empty()) sample.title = std::move(title);
    if (texts.document && texts.document->size() > 6 && texts.document->starts_with("file://"))
      if (auto doc = home_document(*texts.document, state.home_folder); doc && document_path_allowed(state, *doc))
        sample.document = std::move(doc);
    return sample;
  }
  if (site && !is_banking_host(site->host, state.banking_hosts)) {
    sample.host = std::move(site->host);
    sample.path = std::move(site->path);
  }
  return sample;
}

}  // namespace pellakin::desktop::tracker
