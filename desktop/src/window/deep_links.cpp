#include "desktop/src/window/deep_links.hpp"

#include <boost/url/parse.hpp>

#include "base/text/utf8.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/account/sign_in.hpp"
#include "desktop/src/account/sign_in_state.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/links/web_action.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/service/service_url.hpp"

namespace pellakin::desktop {
namespace {


bool is_connect_address(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && text::ascii_lower(parsed->scheme()) == kLinkScheme && parsed->has_authority() &&
         parsed->encoded_host() == "connect";
}

// Never the address itself: its query holds the one-time code and the state.
std::string loggable_link(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "(unreadable address)";
  return fmt::format("{}://{}{}", std::string(parsed->scheme()), std::string(parsed->encoded_host()),
                     std::string(parsed->encoded_path()));
}

}  // namespace

void handle_deep_link(Shell& shell, const std::string& url) {
  log::debug(log::kApp, "deep link: {}", loggable_link(url));
  if (url == kVideoRecordLink) {
    show_main_window(shell, join_path(main_service_url(shell), "/dashboard/talk/video/record"));
    return;
  }
  if (is_runner_link(url) || parse_web_action(url)) {
    log::warn(log::kApp, "deep link: web action refused ({}); only the app's own window may ask",
              refusal_name(WebActionRefusal::NotTheMainWindow));
    return;
  }
  handle_connect_callback(shell, url);
}

void handle_connect_callback(Shell& shell, const std::string& url) {
  if (!is_connect_address(url)) {
    log::info(log::kApp, "deep link: ignored (not a connect callback)");
    return;
  }
  auto error = query_value(url, "error");
  auto state_value = query_value(url, "state");
  std::optional<std::string> code;
  if (!error) {
    code = query_value(url, "code");
    if (!code || code->empty() || !state_value || state_value->empty()) {
      log::info(log::kApp, "deep link: ignored (not a connect callback)");
      return;
    }
  }
  auto app = shell.managed().get<AppState>();
  auto sign_in = shell.managed().get<SignInState>();
  if (!app || !sign_in) {
    log::info(log::kApp, "deep link: app not ready, ignored");
    return;
  }
  if (error) {
    if (!state_value) {
      log::info(log::kCore, "deep link: error callback without state ignored");
      return;
    }
    if (pkce_callback_check(sign_in->mutex, sign_in->pending, *state_value, now_ms()))
      sign_in_failed(shell, *sign_in, "Sign-in was cancelled.");
    return;
  }
  auto verifier = pkce_callback_check(sign_in->mutex, sign_in->pending, *state_value, now_ms());
  if (!verifier) {
    log::info(log::kCore, "deep link: connect callback ignored (no matching sign-in)");
    return;
  }
  spawn_token_exchange(shell, app, *code, *verifier);
}

}  // namespace pellakin::desktop
