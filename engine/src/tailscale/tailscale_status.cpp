#include "engine/src/tailscale/tailscale_status.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"

namespace pellakin::tailscale {
namespace {

constexpr std::string_view not_connected_text =
    "Tailscale is not connected. Open Tailscale and turn it on, then try again";

std::string_view state_word(TailscaleState s) {
  switch (s) {
    case TailscaleState::not_installed: return "not installed";
    case TailscaleState::stopped: return "stopped";
    case TailscaleState::needs_login: return "needs login";
    case TailscaleState::running: return "running";
    case TailscaleState::error: return "error";
  }
  return "error";
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Reads the status JSON into the record; false when the backend is not running.
void read_backend(const Json& doc, TailscaleStatus& status) {
  if (const Json* self = member(doc, "Self")) {
    if (auto dns = text_member(*self, "DNSName")) {
      std::string_view name = *dns;
      while (name.ends_with('.')) name.remove_suffix(1);
      if (!name.empty()) status.name = text::ascii_lower(name);
    }
    if (const Json* ips = member(*self, "TailscaleIPs"); ips && ips->is_array()) {
      for (const auto& ip : *ips)
        if (ip.is_string()) status.ips.push_back(ip.get<std::string>());
    }
  }
  if (const Json* tailnet = member(doc, "CurrentTailnet")) {
    if (auto name = text_member(*tailnet, "Name"); name && !name->empty()) status.tailnet = *name;
  }
  bool cert_domain = false;
  if (const Json* domains = member(doc, "CertDomains"); domains && domains->is_array()) {
    cert_domain = std::any_of(domains->begin(), domains->end(),
                              [](const Json& d) { return d.is_string() && !d.get<std::string>().empty(); });
  }
  status.https_certificates = status.name.has_value() && cert_domain;

  const Json* backend = member(doc, "BackendState");
  std::string state = backend && backend->is_string() ? backend->get<std::string>() : std::string();
  if (state == "Running") {
    status.state = TailscaleState::running;
  } else if (state == "Stopped" || state == "NoState" || state == "Starting" || state == "InUseOtherUser") {
    status.state = TailscaleState::stopped;
    status.set_problem(TailscaleProblem::not_connected, std::string(not_connected_text));
  } else if (state == "NeedsLogin" || state == "NeedsMachineAuth") {
    status.state = TailscaleState::needs_login;
    status.set_problem(TailscaleProblem::not_signed_in,
                       "Tailscale is installed but not signed in. Open Tailscale and sign in, then try again");
  } else {
    status.state = TailscaleState::error;
    status.set_problem(TailscaleProblem::other,
                       fmt::format("Tailscale is in an unexpected state: {}", backend && backend->is_string() ? state : "unknown"));
  }
}

}  // namespace

std::vector<uint16_t> candidate_ports(std::optional<uint16_t> primary, std::optional<uint16_t> choice) {
  std::vector<uint16_t> out;
  for (auto p : {primary, choice})
    if (p && *p != 0) out.push_back(*p);
  return out;
}

std::optional<uint16_t> local_proxy_port(std::string_view target) {
  if (target.starts_with("http://")) target.remove_prefix(7);
  else if (target.starts_with("https+insecure://")) target.remove_prefix(17);
  while (target.ends_with('/')) target.remove_suffix(1);
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = target.substr(0, colon), port = target.substr(colon + 1);
  if (host != "[::1]" && host != "127.0.0.1" && host != "localhost") return std::nullopt;
  return text::parse_integer<uint16_t>(port);
}

ServeCheck check_serve_config(std::string_view text, const std::vector<uint16_t>& ports) {
  text = text::trim(text);
  if (text.empty()) return {};
  auto doc = json::parse(text);
  if (!doc) return {};
  ServeCheck other;
  other.kind = ServeCheck::Kind::other;
  if (const Json* tcp = member(*doc, "TCP")) {
    if (const Json* https = member(*tcp, "443")) {
      if (auto forward = text_member(*https, "TCPForward")) {
        other.description = "tcp://" + *forward;
        return other;
      }
    }
  }
  const Json* web = member(*doc, "Web");
  if (!web || !web->is_object()) return {};
  std::vector<std::string> keys;
  for (auto it = web->begin(); it != web->end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    if (!key.ends_with(":443")) continue;
    const Json* handlers = member(web->at(key), "Handlers");
    const Json* root = handlers ? member(*handlers, "/") : nullptr;
    if (!root || root->is_null()) continue;
    if (auto proxy = text_member(*root, "Proxy")) {
      auto port = local_proxy_port(*proxy);
      if (port && std::find(ports.begin(), ports.end(), *port) != ports.end()) {
        ServeCheck ours;
        ours.kind = ServeCheck::Kind::ours;
        ours.port = *port;
        return ours;
      }
      other.description = *proxy;
    } else if (auto path = text_member(*root, "Path")) {
      other.description = *path;
    } else {
      other.description = "another handler";
    }
    return other;
  }
  return {};
}

ProbeResult tailscale_status_probe(const TailscaleBinary& binary, bool url_setting, const std::vector<uint16_t>& ports) {
  ProbeResult result;
  TailscaleStatus& status = result.status;
  status.url_setting = url_setting;
  auto ran = run_tailscale(binary, {"status", "--json"});
  if (std::holds_alternative<TailscaleNotInstalled>(ran)) {
    status.set_problem(TailscaleProblem::not_installed,
                       fmt::format("Tailscale is not installed. Install it (free) from {}, sign in, then try again",
                                   tailscale_download_url));
    return result;
  }
  status.installed = true;
  if (std::holds_alternative<TailscaleTimedOut>(ran)) {
    status.state = TailscaleState::error;
    status.set_problem(TailscaleProblem::other, std::string(no_answer_text));
    return result;
  }
  if (auto* failed = std::get_if<TailscaleFailed>(&ran)) {
    status.state = TailscaleState::error;
    status.set_problem(TailscaleProblem::other, failed->message);
    return result;
  }
  auto& output = std::get<TailscaleOutput>(ran);
  auto doc = json::parse(text::lossy_utf8(output.out));
  if (!doc) {
    std::string summary =
        output_summary(fmt::format("{}\n{}", text::lossy_utf8(output.out), text::lossy_utf8(output.err)));
    if (output.success()) {
      status.state = TailscaleState::error;
      status.set_problem(TailscaleProblem::other, fmt::format("Tailscale gave an unexpected answer: {}", summary));
    } else {
      status.state = TailscaleState::stopped;
      status.set_problem(TailscaleProblem::not_connected, fmt::format("{} ({})", not_connected_text, summary));
    }
    return result;
  }
  read_backend(*doc, status);
  if (status.state != TailscaleState::running) return result;

  auto serve = run_tailscale(binary, {"serve", "status", "--json"});
  if (auto* config = std::get_if<TailscaleOutput>(&serve); config && config->success()) {
    result.check = check_serve_config(text::lossy_utf8(config->out), ports);
  }
  if (result.check.kind == ServeCheck::Kind::ours) {
    status.serving = true;
    if (status.name) status.serving_url = "https://" + *status.name;
  } else if (result.check.kind == ServeCheck::Kind::other && status.https_certificates) {
    status.set_problem(TailscaleProblem::port_taken,
                       fmt::format("Tailscale already serves {} on https port 443 of this computer. Turn it off with "
                                   "`tailscale serve --https=443 off`, then try again",
                                   result.check.description));
  }
  if (!status.https_certificates && !status.problem) {
    status.set_problem(TailscaleProblem::needs_admin_action,
                       "HTTPS is not enabled for your tailnet. In the Tailscale admin console (DNS page), turn on "
                       "MagicDNS and HTTPS Certificates once, then try again");
    status.fix_url = std::string(tailscale_dns_admin_url);
  }
  return result;
}

std::string tailscale_report(const TailscaleStatus& s) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Tailscale: {}", state_word(s.state)));
  if (s.name) lines.push_back("Name: " + *s.name);
  if (s.tailnet) lines.push_back("Tailnet: " + *s.tailnet);
  if (!s.ips.empty()) lines.push_back(fmt::format("IPs: {}", fmt::join(s.ips, ", ")));
  if (s.installed) lines.push_back(fmt::format("HTTPS certificates: {}", s.https_certificates ? "on" : "off"));
  lines.push_back("Serving: " + s.serving_url.value_or("no"));
  lines.push_back(fmt::format("Tailscale URL setting: {}", s.url_setting ? "on" : "off"));
  if (s.problem) lines.push_back("Problem: " + *s.problem);
  if (s.fix_url) lines.push_back("Fix it at: " + *s.fix_url);
  if (!s.installed) lines.push_back("Download: " + s.download);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Result<std::string> tailscale_status_result(const TailscaleStatus& s) {
  if (s.problem && !s.serving) {
    if (s.fix_url) return failf("{} ({})", *s.problem, *s.fix_url);
    return fail(*s.problem);
  }
  return tailscale_report(s);
}

std::optional<std::string> find_login_url(std::string_view text) {
  auto at = text.find(tailscale_login_prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at);
  std::size_t pos = 0, end = rest.size();
  while (pos < rest.size()) {
    std::size_t here = pos;
    char32_t cp = text::next_code_point(rest, pos);
    if (text::is_unicode_space(cp) || cp == U'"' || cp == U'\'') {
      end = here;
      break;
    }
  }
  std::string_view url = rest.substr(0, end);
  while (!url.empty() && (url.back() == '.' || url.back() == ',' || url.back() == ')')) url.remove_suffix(1);
  return std::string(url);
}

TailscaleStatus explain_serve_failure(std::string_view text, TailscaleStatus status) {
  if (auto url = find_login_url(text)) {
    status.set_problem(TailscaleProblem::needs_admin_action,
                       fmt::format("Tailscale Serve is not enabled for your tailnet yet. Open {} to enable it, then try again", *url));
    status.fix_url = *url;
  } else if (text::ascii_lower(text).find("access denied") != std::string::npos) {
    status.set_problem(TailscaleProblem::other, std::string(operator_text));
  } else {
    status.set_problem(TailscaleProblem::other, fmt::format("tailscale serve failed: {}", output_summary(text)));
  }
  return status;
}

}  // namespace pellakin::tailscale
