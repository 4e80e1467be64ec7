#include "desktop/src/agents/switch_on/agents_switch_on.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/src/agents/switch_on/agents_host.hpp"
#include "desktop/src/auth/runner_credential_store.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/service/service_client.hpp"

namespace pellakin::desktop {
namespace {

constexpr const char* kNotSwitchedOn = "Agents were not switched on";
std::atomic<bool> g_agents_dialog_open{false};

// Every byte a tab or printable ASCII, then the decimal form.
std::optional<uint64_t> enrol_retry_after(const http::HttpResponse& response) {
  bool present = false;
  for (const auto& [name, value] : response.headers) present = present || name == "retry-after";
  if (!present) return std::nullopt;
  auto value = response.header("retry-after");
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return parse_retry_after(value);
}

void report_enrol(Shell& shell, const EnrolOutcome& outcome) {
  if (std::holds_alternative<std::string>(outcome)) {
    log::info(log::kApp, "agents: switched on");
    return;
  }
  const auto& error = std::get<EnrolError>(outcome);
  log::info(log::kApp, "agents: not switched on ({})", error.debug());
  (void)shell.notify(kNotSwitchedOn, error.message());
}

// Blocking: the request, the session check after a refusal, the new credential installed.
EnrolOutcome enrol_blocking(AgentsHost& app, runner::EngineSupervisor& supervisor, const std::string& code) {
  auto session = app.session ? app.session->current_session() : std::nullopt;
  if (!session) return EnrolError{EnrolError::Kind::SignedOut};
  http::HttpRequest request;
  request.method = "POST";
  request.url = service_base(app.base_url) + "/api/desktop/runner/enrol";
  request.headers = {{"Content-Type", "application/json"}};
  with_bearer(request, session->token);
  request.body = json::write(Json{{"code", code}, {"install_id", app.install_id}});
  auto outcome = classify_enrol_answer(app.http->exchange(request));
  if (auto* error = std::get_if<EnrolError>(&outcome); error && error->kind == EnrolError::Kind::SignedOut) {
    // Only the session that was refused ends; one stored meanwhile stays.
    if (app.session->clear_session_if_token(session->token) && app.session_ended) app.session_ended();
    return outcome;
  }
  if (auto* credential = std::get_if<std::string>(&outcome)) {
    if (auto installed = supervisor.install_runner_credential(*credential); !installed)
      return EnrolError{EnrolError::Kind::Other, std::nullopt, fmt::format("Agents were not switched on: {}.", installed.error())};
    // The account the credential was enrolled for: another account's whoami switches agents off.
    const auto account = app.confirmed_account ? app.confirmed_account() : std::nullopt;
    if (account && supervisor.credentials())
      if (auto saved = supervisor.credentials()->save_subject(*account); !saved)
        log::warn(log::kApp, "agents: account of the runner not saved: {}", saved.error());
  }
  return outcome;
}

rt::Task<void> runner_enrol(Shell* shell, std::string code) {
  auto app = shell->managed().get<AgentsHost>();
  auto supervisor = shell->managed().get<runner::EngineSupervisor>();
  if (!app || !supervisor) co_return;
  auto work = [app, supervisor, code = std::move(code)] { return enrol_blocking(*app, *supervisor, code); };
  auto enrolling = rt::run_blocking(std::move(work));
  auto finished = co_await std::move(enrolling);
  EnrolOutcome outcome = finished ? std::move(*finished)
                                  : EnrolOutcome(EnrolError{EnrolError::Kind::Other, std::nullopt, "Agents were not switched on."});
  shell->main_thread_link()->post([shell, outcome = std::move(outcome)] { report_enrol(*shell, outcome); });
}

void agents_confirm_dialog(Shell& shell, const std::string& host, std::string code) {
  if (!shell.has_window("main")) {
    g_agents_dialog_open = false;
    return;
  }
  MessageDialog dialog{"Run agents on this computer?",
                       fmt::format("Your agents from {} will work on {} with your Claude Code while Corvessa is open.",
                                   host, "this computer"),
                       {"Run agents", "Cancel"}};
  dialog.default_button = 0;  // Return runs them: the owner asked for this on the page
  dialog.informational = true;
  auto buttons = dialog.buttons;
  Shell* target = &shell;
  shell.show_message_dialog(dialog, [target, buttons, code = std::move(code)](std::optional<size_t> pressed) {
    g_agents_dialog_open = false;
    if (pressed && *pressed < buttons.size() && buttons[*pressed] == "Run agents") {
      rt::spawn(runner_enrol(target, code));
      return;
    }
    log::info(log::kApp, "agents: not confirmed");
  });
}

}  // namespace

void start_engine_disable(Shell& shell) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  if (!supervisor) return;
  try {
    std::thread([supervisor] {
      ::pthread_setname_np(::pthread_self(), "engine-disable");
      supervisor->disable_agents();
    }).detach();
  } catch (const std::system_error&) {
    // Not started: the engine stays as it was.
  }
}

void check_runner_subject(Shell& shell, const std::string& account) {
  auto supervisor = shell.managed().get<runner::EngineSupervisor>();
  if (!supervisor || !supervisor->credentials() || !supervisor->credentials()->read()) return;
  auto& credentials = *supervisor->credentials();
  auto subject = credentials.read_subject();
  if (!subject) {
    // A credential from before accounts were kept with it: it belongs to the account seen now.
    (void)credentials.save_subject(account);
    return;
  }
  if (*subject == account) return;
  log::warn(log::kApp, "agents: this computer's runner belongs to another account; switching agents off");
  start_engine_disable(shell);
}

std::string EnrolError::debug() const {
  switch (kind) {
    case Kind::Refused: return "Refused";
    case Kind::SignedOut: return "SignedOut";
    case Kind::AgentsOff: return "AgentsOff";
    case Kind::NotEnabled: return "NotEnabled";
    case Kind::RateLimited: return retry_after ? fmt::format("RateLimited(Some({}))", *retry_after) : "RateLimited(None)";
    case Kind::Network: return "Network";
    case Kind::Other: return fmt::format("Other({})", json::write(Json(text)));
  }
  return "Other";
}

std::string EnrolError::message() const {
  switch (kind) {
    case Kind::Refused:
      return "That took too long or the request was no longer valid. Click Run agents on this computer again.";
    case Kind::SignedOut: return "Your session ended. Sign in again, then switch agents on.";
    case Kind::AgentsOff: return "Agents are not enabled on this account.";
    case Kind::NotEnabled: return "The desktop app is not enabled on this account.";
    case Kind::RateLimited:
      if (retry_after) return fmt::format("Too many attempts. Try again in {} min.", std::max<uint64_t>(1, *retry_after / 60 + (*retry_after % 60 != 0)));
      return "Too many attempts. Wait a few minutes and try again.";
    case Kind::Network: return "Couldn't reach Corvessa. Check your connection and try again.";
    case Kind::Other: return text;
  }
  return text;
}

EnrolOutcome classify_enrol_answer(const std::expected<http::HttpResponse, http::HttpFailure>& answer) {
  using Kind = EnrolError::Kind;
  if (!answer) return EnrolError{Kind::Network};
  switch (answer->status) {
    case 200:
    case 201: {
      auto body = json::parse(answer->body);
      if (body && body->is_object()) {
        auto token = body->find("token");
        if (token != body->end() && token->is_string() && is_runner_credential(token->get_ref<const std::string&>()))
          return token->get<std::string>();
      }
      return EnrolError{Kind::Other, std::nullopt, "The server's answer was incomplete."};
    }
    case 400: return EnrolError{Kind::Refused};
    case 401: return EnrolError{Kind::SignedOut};
    case 403: return EnrolError{Kind::AgentsOff};
    case 404: return EnrolError{Kind::NotEnabled};
    case 429: return EnrolError{Kind::RateLimited, enrol_retry_after(*answer)};
    default:
      return EnrolError{Kind::Other, std::nullopt,
                        fmt::format("Agents were not switched on (server answered {}).", answer->status)};
  }
}

void runner_enable(Shell& shell, const std::string& code) {
  auto app = shell.managed().get<AgentsHost>();
  const bool signed_in = app && app->session && app->session->current_session();
  if (!signed_in || !shell.managed().get<runner::EngineSupervisor>()) {
    // Where no panel shows the icon, the main window's own menu leads to the sign-in.
    (void)shell.notify(kNotSwitchedOn, shell.tray_icon_shown()
                                           ? "Sign in to the desktop app first (tray icon), then try again."
                                           : "Sign in to the desktop app first (Corvessa menu of this window, "
                                             "Sign-in and settings), then try again.");
    return;
  }
  if (g_agents_dialog_open.exchange(true)) return;  // one confirmation is already on screen
  auto origin = http_origin(app->base_url);
  std::string host = origin && !origin->host.empty() ? origin->host : "Corvessa";
  Shell* target = &shell;
  if (!shell.main_thread_link()->post([target, host, code] { agents_confirm_dialog(*target, host, code); }))
    g_agents_dialog_open = false;
}

}  // namespace pellakin::desktop
