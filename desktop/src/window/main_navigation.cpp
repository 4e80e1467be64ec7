#include "desktop/src/window/main_navigation.hpp"

#include <boost/url/parse.hpp>

#include "base/text/utf8.hpp"
#include "desktop/src/window/deep_links.hpp"
#include "desktop/src/window/external_links.hpp"
#include "desktop/src/links/url_class.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/links/web_action.hpp"
#include "desktop/src/update/update_banner.hpp"
#include "desktop/src/window/load_watchdog.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/service/service_url.hpp"
#include "desktop/src/window/web_actions.hpp"

namespace pellakin::desktop {
namespace {

std::string scheme_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed ? text::ascii_lower(parsed->scheme()) : std::string();
}

std::string path_without_trailing_slashes(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  std::string path = parsed ? std::string(parsed->encoded_path()) : std::string();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Back to the last in-app page, else the dashboard.
void go_back(Shell& shell, const std::string& base) {
  (void)shell.navigate(kMainLabel, last_main_url().value_or(dashboard_url(base)));
}

// An action is taken only from a page of the service's own origin.
void handle_web_action(Shell& shell, const WebAction& action, const std::string& source) {
  auto from = http_origin(source);
  auto service = http_origin(main_service_url(shell));
  if (!from || !service || *from != *service) {
    log::info(log::kApp, "web action: ignored ({})", refusal_name(WebActionRefusal::NotOnTheDashboard));
    return;
  }
  run_web_action(shell, action);
}

}  // namespace

bool navigation_handler(Shell& shell, const std::string& url, const std::string& source) {
  const std::string scheme = scheme_of(url);
  if (scheme == kLinkScheme) {
    if (auto action = parse_web_action(url)) {
      handle_web_action(shell, *action, source);
    } else if (is_runner_link(url)) {
      log::info(log::kApp, "web action: malformed agent request ignored");
    } else {
      handle_connect_callback(shell, url);
    }
    return false;
  }
  if (scheme == "http" || scheme == "https") {
    // Only a page the window keeps is watched again: another site's is sent back to the
    // service's page at once, and that navigation is the one to watch.
    const UrlClass kind = classify_url(main_service_url(shell), url);
    const bool kept = kind == UrlClass::InApp || kind == UrlClass::SignInPage;
    // A window with no page yet is in its first navigation, which its opening armed already: a
    // watch that ended before that navigation was decided must not be started again by it.
    if (kept && !source.empty() && g_main_shows_load_failure.exchange(false)) arm_load_watchdog(shell, url);
  }
  if (scheme == "https" || scheme == "http" || scheme == "blob" || scheme == "data" || scheme == "about") return true;
  return is_load_fail_page(url);
}

void page_load_handler(Shell& shell, const std::string& base, const std::string& url, PageLoad event) {
  if (is_load_fail_page(url)) return;
  const UrlClass kind = classify_url(base, url);
  if (event == PageLoad::Failed) {
    // A page the window keeps that cannot be reached says so at once, as a dashboard that never
    // loads does after its wait; the page shown before would otherwise stay without a word.
    if (kind == UrlClass::InApp || kind == UrlClass::SignInPage) watch_failed_load(shell, url);
    return;
  }
  // Only a page the window keeps is a page for the watchdog: one it leaves again at once (a blank
  // one, another site's) may be all a failed navigation ever shows.
  if (kind == UrlClass::InApp || kind == UrlClass::SignInPage) disarm_load_watchdog(shell);
  switch (kind) {
    case UrlClass::InApp: {
      std::string path = path_without_trailing_slashes(url);
      if (path.empty() || path == "/fr") {
        (void)shell.navigate(kMainLabel, dashboard_url(base));
      } else if (event == PageLoad::Finished) {
        set_last_main_url(url);
        update::refresh_update_banner(shell);
      }
      break;
    }
    case UrlClass::SignInPage:
      if (is_google_refusal(url)) {
        log::info(log::kApp, "sign-in: Google refused the app window");
        update::note_signin_refused();
        go_back(shell, base);
      }
      break;
    case UrlClass::External:
      (void)open_in_browser(shell, url);
      go_back(shell, base);
      break;
    case UrlClass::Other:
      go_back(shell, base);
      break;
  }
}

}  // namespace pellakin::desktop
