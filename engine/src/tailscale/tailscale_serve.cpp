#include "engine/src/tailscale/tailscale_serve.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/remote/host_command.hpp"
#include "engine/src/remote/remote_settings.hpp"

namespace pellakin::tailscale {
namespace {

std::string not_installed_problem_text() {
  return fmt::format("Tailscale is not installed. Install it (free) from {}, sign in, then try again",
                     tailscale_download_url);
}

remote::TailscaleChoice read_choice(const SettingsAccess& db) {
  remote::TailscaleChoice choice;
  db([&](sqlite::Database& d) { choice = remote::read_tailscale_choice(d); });
  return choice;
}

std::optional<uint16_t> listen_port(const SettingsAccess& db) {
  std::optional<uint16_t> port;
  db([&](sqlite::Database& d) { port = remote::remote_listen_port(d); });
  return port;
}

Status save_choice(const SettingsAccess& db, const remote::TailscaleChoice& choice) {
  Status saved;
  db([&](sqlite::Database& d) { saved = remote::save_tailscale_choice(d, choice); });
  return saved;
}

std::string output_text(const TailscaleOutput& o) {
  return fmt::format("{}\n{}", text::lossy_utf8(o.out), text::lossy_utf8(o.err));
}

}  // namespace

SettingsAccess direct_settings(sqlite::Database& db) {
  return [&db](const std::function<void(sqlite::Database&)>& step) { step(db); };
}

TailscaleStatus tailscale_serve_on(const SettingsAccess& db, const TailscaleBinary& binary, uint16_t port) {
  auto choice = read_choice(db);
  auto first = tailscale_status_probe(binary, choice.enabled, candidate_ports(port, choice.port));
  TailscaleStatus& status = first.status;
  if (status.problem) return status;
  if (!status.name) {
    status.set_problem(TailscaleProblem::other, "Tailscale did not report a name for this computer");
    return status;
  }
  const std::string name = *status.name;
  Status room;
  db([&](sqlite::Database& d) { room = remote::check_allowed_host_room(d, name); });
  if (!room) {
    status.set_problem(TailscaleProblem::other, room.error());
    return status;
  }
  // Already forwarding to this port: nothing to change in Tailscale (safe to repeat).
  if (!(first.check.kind == ServeCheck::Kind::ours && first.check.port == port)) {
    auto ran = run_tailscale(binary, {"serve", "--bg", "--https=443", fmt::format("http://127.0.0.1:{}", port)});
    if (std::holds_alternative<TailscaleNotInstalled>(ran)) {
      status.set_problem(TailscaleProblem::not_installed, not_installed_problem_text());
      return status;
    }
    if (auto* late = std::get_if<TailscaleTimedOut>(&ran)) {
      if (find_login_url(late->text)) return explain_serve_failure(late->text, status);
      status.set_problem(TailscaleProblem::other, std::string(no_answer_text));
      return status;
    }
    if (auto* failed = std::get_if<TailscaleFailed>(&ran)) {
      status.set_problem(TailscaleProblem::other, failed->message);
      return status;
    }
    auto& output = std::get<TailscaleOutput>(ran);
    if (!output.success()) return explain_serve_failure(output_text(output), status);
  }
  std::optional<std::string> write_error;
  auto saved = save_choice(db, {true, port, "https://" + name});
  if (!saved) {
    write_error = saved.error();
  } else {
    Result<remote::RemoteOptions> added = fail("");
    db([&](sqlite::Database& d) { added = remote::add_allowed_host(d, name); });
    if (!added) write_error = added.error();
  }
  auto second = tailscale_status_probe(binary, true, candidate_ports(port, std::nullopt));
  if (write_error) {
    second.status.fix_url.reset();
    second.status.set_problem(TailscaleProblem::other, *write_error);
  } else if (!second.status.problem && !second.status.serving) {
    second.status.set_problem(TailscaleProblem::other,
                              "Tailscale accepted the command but does not serve this computer yet. Try again in a moment");
  }
  return second.status;
}

TailscaleStatus tailscale_serve_off(const SettingsAccess& db, const TailscaleBinary& binary,
                                    std::optional<uint16_t> listen) {
  auto choice = read_choice(db);
  if (auto saved = save_choice(db, {false, choice.port, std::nullopt}); !saved) {
    TailscaleStatus fresh;
    fresh.set_problem(TailscaleProblem::other, saved.error());
    return fresh;
  }
  auto ports = candidate_ports(listen, choice.port);
  auto first = tailscale_status_probe(binary, false, ports);
  if (first.check.kind != ServeCheck::Kind::ours) return first.status;
  TailscaleStatus& status = first.status;
  auto ran = run_tailscale(binary, {"serve", "--https=443", "off"});
  if (std::holds_alternative<TailscaleNotInstalled>(ran)) {
    status.set_problem(TailscaleProblem::not_installed, not_installed_problem_text());
  } else if (std::holds_alternative<TailscaleTimedOut>(ran)) {
    status.set_problem(TailscaleProblem::other, std::string(no_answer_text));
  } else if (auto* failed = std::get_if<TailscaleFailed>(&ran)) {
    status.set_problem(TailscaleProblem::other, failed->message);
  } else if (auto& output = std::get<TailscaleOutput>(ran); !output.success()) {
    std::string text = output_text(output);
    if (text::ascii_lower(text).find("access denied") != std::string::npos) {
      status.set_problem(TailscaleProblem::other, std::string(operator_text));
    } else {
      status.set_problem(TailscaleProblem::other, fmt::format("tailscale serve off failed: {}", output_summary(text)));
    }
  } else {
    return tailscale_status_probe(binary, false, ports).status;
  }
  return status;
}

std::string tailscale_url(core::Core& core) {
  SettingsAccess shared = [&core](const std::function<void(sqlite::Database&)>& step) {
    core.with_db([&](sqlite::Database& db) { step(db); });
  };
  auto port = listen_port(shared);
  if (!port) return "Tailscale URL not available: the listener port is unknown";
  auto status = tailscale_serve_on(shared, find_tailscale(), *port);
  if (!status.problem) {
    return status.serving_url ? "Tailscale URL: " + *status.serving_url : std::string("Tailscale URL not available");
  }
  if (status.fix_url) return fmt::format("Tailscale URL not available: {} ({})", *status.problem, *status.fix_url);
  return "Tailscale URL not available: " + *status.problem;
}

Result<std::string> tailscale_action(sqlite::Database& db, std::string_view action, std::optional<uint16_t> port) {
  auto binary = find_tailscale();
  auto access = direct_settings(db);
  if (action == "on") {
    uint16_t p = port.value_or(remote::default_remote_port);
    auto status = tailscale_serve_on(access, binary, p);
    auto result = tailscale_status_result(status);
    if (!result) return result;
    return *result + fmt::format("\nServe proxies to http://127.0.0.1:{}. Run `pellakin serve --port {}` (loopback) if it "
                                 "is not running.",
                                 p, p);
  }
  if (action == "off") return tailscale_status_result(tailscale_serve_off(access, binary, remote::remote_listen_port(db)));
  auto choice = remote::read_tailscale_choice(db);
  auto probe = tailscale_status_probe(binary, choice.enabled, candidate_ports(remote::remote_listen_port(db), choice.port));
  if (action == "status") return tailscale_report(probe.status);
  if (probe.status.serving_url) return *probe.status.serving_url;
  return fail(probe.status.problem.value_or("Tailscale does not serve Pellakin"));
}

}  // namespace pellakin::tailscale
