#include "engine/src/remote/host_command.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "engine/src/automation/cloudflared_lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/remote_settings.hpp"

namespace pellakin::remote {
namespace {

std::unexpected<std::string> usage() { return fail(std::string(remote_usage_refusal)); }

std::optional<std::string> installed_cloudflared(const std::string& data_dir) {
  auto found = automation::find_cloudflared(data_dir);
  return found ? std::optional<std::string>(found->string()) : std::nullopt;
}

// An optional "+", then 1 to 65535 in digits.
std::optional<uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<bool> on_off(std::string_view word) {
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

std::string hosts_text(const RemoteOptions& options) {
  if (options.allowed_hosts.empty()) return "Allowed hosts: none (only localhost and the bind address).";
  return fmt::format("Allowed hosts: {}", fmt::join(options.allowed_hosts, ", "));
}

Result<std::string> pair_text(sqlite::Database& db, const TunnelHooks& hooks) {
  auto code = start_pairing(db);
  if (!code) return std::unexpected(code.error());
  auto options = read_remote_options(db);
  if (!options) return std::unexpected(options.error());
  std::string address;
  if (!options->allowed_hosts.empty()) {
    address = "https://" + options->allowed_hosts.front();
  } else {
    auto listen = db::read_setting(db, key_listen);
    if (!listen) return fail(listen.error().message);
    address = "http://" + (*listen ? **listen : fmt::format("127.0.0.1:{}", default_remote_port));
  }
  std::string out = fmt::format(
      "Pairing code: {}\nServer address: {}\nValid until {} (10 minutes, one use). Enter both in Pellakin on the other "
      "device: Add server.",
      code->code, address, format_device_time(code->expires_at));
  TailscaleChoice choice = read_tailscale_choice(db);
  if (choice.enabled && choice.url) out += "\nPairing link: " + pairing_link(*choice.url, code->code);
  if (auto quick = hooks.running_quick_link(db)) out += "\nPairing link (quick link): " + pairing_link(*quick, code->code);
  return out;
}

Result<std::string> devices_text(sqlite::Database& db) {
  auto list = list_paired_devices(db);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::string("No paired devices.");
  std::string out = "ID\tNAME\tPAIRED\tLAST SEEN\tCOMPUTER USE";
  for (const auto& d : *list) {
    out += fmt::format("\n{}\t{}\t{}\t{}\t{}", d.id, d.name, format_device_time(d.created_at),
                       format_device_time(d.last_seen_at), d.allow_computer ? "on" : "off");
  }
  return out;
}

Result<std::string> tailscale_action(sqlite::Database& db, const std::vector<std::string>& args, const TunnelHooks& hooks) {
  if (args.empty()) return usage();
  const std::string& word = args[0];
  if (word == "status" || word == "url" || word == "off") {
    if (args.size() != 1) return usage();
    return hooks.tailscale(db, word, std::nullopt);
  }
  if (word != "on") return usage();
  std::optional<uint16_t> port;
  if (args.size() > 1) {
    std::optional<std::string> value;
    if (args[1] == "--port" && args.size() == 3) value = args[2];
    else if (args[1].starts_with("--port=") && args.size() == 2) value = args[1].substr(7);
    else return usage();
    port = port_number(*value);
    if (!port) return fail("--port must be 1 to 65535");
  }
  if (!port) port = remote_listen_port(db).value_or(default_remote_port);
  return hooks.tailscale(db, "on", port);
}

Result<std::string> tunnel_action(sqlite::Database& db, const std::vector<std::string>& args, const TunnelHooks& hooks) {
  if (args.size() != 1) return usage();
  const std::string& word = args[0];
  if (word != "status" && word != "on" && word != "off" && word != "url") return usage();
  const auto& file = db.path();
  if (file.empty() || !text::is_valid_utf8(file.string()) || !file.has_parent_path()) {
    return fail("The data folder is unknown");
  }
  std::string data_dir = file.parent_path().string();
  auto running = hooks.running_quick_link(db);
  if (word == "status") return running ? "Quick link: running\nURL: " + *running : std::string("Quick link: off");
  if (word == "url") {
    if (running) return *running;
    return fail("The quick link is off");
  }
  if (word == "off") {
    hooks.stop_quick_link(db);
    return running ? fmt::format("Quick link {}: off", *running) : std::string("Quick link: off");
  }
  Result<std::string> program = fail("There is no cloudflared download for this computer");
  if (hooks.ensure_cloudflared) {
    program = hooks.ensure_cloudflared(data_dir);
  } else if (auto found = installed_cloudflared(data_dir)) {
    program = *found;
  }
  if (!program) return std::unexpected(program.error());
  return fmt::format("cloudflared: {}\nA quick link lives as long as the server: run `pellakin serve --tunnel` and keep it running",
                     *program);
}

}  // namespace

Result<std::string> remote_host_command(sqlite::Database& db, std::string_view action, const std::vector<std::string>& args,
                                        const TunnelHooks& hooks) {
  if (action == "pair" || action == "devices") {
    if (!args.empty()) return usage();
    return action == "pair" ? pair_text(db, hooks) : devices_text(db);
  }
  if (action == "revoke") {
    if (args.size() != 1) return usage();
    auto n = revoke_paired_device(db, args[0]);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("Unknown device");
    return fmt::format("Revoked {}.", args[0]);
  }
  if (action == "computer") {
    if (args.size() != 2) return usage();
    auto allow = on_off(args[1]);
    if (!allow) return usage();
    auto n = set_paired_device_computer(db, args[0], *allow);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("Unknown device");
    return fmt::format("Computer use for {}: {}.", args[0], args[1]);
  }
  if (action == "hosts") {
    Result<RemoteOptions> options = fail("");
    if (args.empty()) options = read_remote_options(db);
    else if (args.size() == 1 && args[0] == "--clear") options = save_remote_options(db, std::nullopt, std::vector<std::string>{});
    else options = save_remote_options(db, std::nullopt, args);
    if (!options) return std::unexpected(options.error());
    return hosts_text(*options);
  }
  if (action == "allow-computer") {
    if (args.size() != 1) return usage();
    auto allow = on_off(args[0]);
    if (!allow) return usage();
    auto options = save_remote_options(db, *allow, std::nullopt);
    if (!options) return std::unexpected(options.error());
    return fmt::format("Remote computer use: {}.", options->allow_computer ? "on" : "off");
  }
  if (action == "tailscale") return tailscale_action(db, args, hooks);
  if (action == "tunnel") return tunnel_action(db, args, hooks);
  return usage();
}

}  // namespace pellakin::remote
