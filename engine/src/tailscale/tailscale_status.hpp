#pragma once
// One probe of Tailscale (status and serve settings) and its report for the user.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/tailscale/tailscale_program.hpp"

namespace pellakin::tailscale {

inline constexpr std::string_view tailscale_download_url = "https://tailscale.com/download";
inline constexpr std::string_view tailscale_dns_admin_url = "https://login.tailscale.com/admin/dns";
inline constexpr std::string_view tailscale_login_prefix = "https://login.tailscale.com/";
inline constexpr std::string_view no_answer_text = "Tailscale did not answer within 10 seconds";
inline constexpr std::string_view operator_text =
    "Tailscale refused to change serve settings for this user. Run `sudo tailscale set --operator=$USER` once, then "
    "try again";

enum class TailscaleState { not_installed, stopped, needs_login, running, error };
enum class TailscaleProblem { not_installed, not_connected, not_signed_in, needs_admin_action, port_taken, other, none };

struct TailscaleStatus {
  std::vector<std::string> ips;
  std::string download{tailscale_download_url};
  std::optional<std::string> name;
  std::optional<std::string> tailnet;
  std::optional<std::string> serving_url;
  std::optional<std::string> problem;
  std::optional<std::string> fix_url;
  bool installed = false;
  bool https_certificates = false;
  bool serving = false;
  bool url_setting = false;
  TailscaleState state = TailscaleState::not_installed;
  TailscaleProblem problem_kind = TailscaleProblem::none;

  void set_problem(TailscaleProblem kind, std::string text) {
    problem_kind = kind;
    problem = std::move(text);
  }
};

// What serves https port 443 of this computer.
struct ServeCheck {
  enum class Kind { none, ours, other } kind = Kind::none;
  uint16_t port = 0;         // ours
  std::string description;   // other
};

struct ProbeResult {
  TailscaleStatus status;
  ServeCheck check;
};

// The primary port, then the choice's port; absent and 0 are skipped.
std::vector<uint16_t> candidate_ports(std::optional<uint16_t> primary, std::optional<uint16_t> choice);
std::optional<uint16_t> local_proxy_port(std::string_view target);
ServeCheck check_serve_config(std::string_view text, const std::vector<uint16_t>& ports);
ProbeResult tailscale_status_probe(const TailscaleBinary& binary, bool url_setting, const std::vector<uint16_t>& ports);

std::string tailscale_report(const TailscaleStatus& status);
Result<std::string> tailscale_status_result(const TailscaleStatus& status);

std::optional<std::string> find_login_url(std::string_view text);
TailscaleStatus explain_serve_failure(std::string_view text, TailscaleStatus status);

}  // namespace pellakin::tailscale
