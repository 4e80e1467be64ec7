#include "engine/src/remote/host_command.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "engine/src/automation/cloudflared_lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/remote_settings.hpp"
#include "engine/src/rt/usage_reason.hpp"

namespace pellakin::remote {
namespace {

std::unexpected<std::string> usage(std::string_view why) { return rt::usage_refusal(remote_usage_refusal, why); }

// The words after an action that takes `count` of them, named in `what`: the first one too many,
// else what is missing.
std::optional<std::unexpected<std::string>> count_refusal(const std::vector<std::string>& args, std::size_t count,
                                                          std::string_view what) {
  if (args.size() > count) return usage(rt::unexpected_word(args[count]));
  if (args.size() < count) return usage(what);
  return std::nullopt;
}

// A device id that names no paired device.
std::unexpected<std::string> unknown_device() { return fail("Unknown device\n`pellakin serve devices` lists them."); }

std::unexpected<std::string> not_on_off(std::string_view action, std::string_view word) {
  return usage(fmt::format("{} takes on or off, not: {}", action, word));
}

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
  if (args.empty()) return usage("tailscale needs status, on, off or url");
  const std::string& word = args[0];
  if (word == "status" || word == "url" || word == "off") {
    if (args.size() != 1) return usage(rt::unexpected_word(args[1]));
    return hooks.tailscale(db, word, std::nullopt);
  }
  if (word != "on") return usage(fmt::format("tailscale takes status, on, off or url, not: {}", word));
  std::optional<uint16_t> port;
  if (args.size() > 1) {
    std::optional<std::string> value;
    std::size_t used = 2;  // "on" and the option
    if (args[1] == "--port") {
      if (args.size() < 3) return usage("--port needs a value");
      value = args[2];
      used = 3;
    } else if (args[1].starts_with("--port=")) {
      value = args[1].substr(7);
    } else {
      return usage(rt::unexpected_word(args[1]));
    }
    if (args.size() > used) return usage(rt::unexpected_word(args[used]));
    port = port_number(*value);
    if (!port) return fail("--port must be 1 to 65535");
  }
  if (!port) port = remote_listen_port(db).value_or(default_remote_port);
  return hooks.tailscale(db, "on", port);
}

Result<std::string> tunnel_action(sqlite::Database& db, const std::vector<std::string>& args, const TunnelHooks& hooks) {
  if (args.empty()) return usage("tunnel needs status, on, off or url");
  const std::string& word = args[0];
  if (word != "status" && word != "on" && word != "off" && word != "url")
    return usage(fmt::format("tunnel takes status, on, off or url, not: {}", word));
  if (args.size() > 1) return usage(rt::unexpected_word(args[1]));
  const auto& file = db.path();
  if (file.empty() || !text::is_valid_utf8(file.string()) || !file.has_parent_path()) {
    return fail("The data folder is unknown");
  }
  std::string data_dir = file.parent_path().string();
  auto running = hooks.running_quick_link(db);
  if (word == "status") return running ? "Quick link: running\nURL: " + *running : std::string("Quick link: off");
  if (word == "url") {
    if (running) return *running;
    return fail("The quick link is off\nIt runs with the server: start `pellakin serve --tunnel`.");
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
    if (!args.empty()) return usage(rt::unexpected_word(args[0]));
    return action == "pair" ? pair_text(db, hooks) : devices_text(db);
  }
  if (action == "revoke") {
    if (auto wrong = count_refusal(args, 1, "revoke needs a device's id (`pellakin serve devices` lists them)")) return *wrong;
    auto n = revoke_paired_device(db, args[0]);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return unknown_device();
    return fmt::format("Revoked {}.", args[0]);
  }
  if (action == "computer") {
    if (auto wrong = count_refusal(args, 2, "computer needs a device's id and on or off")) return *wrong;
    auto allow = on_off(args[1]);
    if (!allow) return not_on_off("computer", args[1]);
    auto n = set_paired_device_computer(db, args[0], *allow);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return unknown_device();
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
    if (auto wrong = count_refusal(args, 1, "allow-computer needs on or off")) return *wrong;
    auto allow = on_off(args[0]);
    if (!allow) return not_on_off("allow-computer", args[0]);
    auto options = save_remote_options(db, *allow, std::nullopt);
    if (!options) return std::unexpected(options.error());
    return fmt::format("Remote computer use: {}.", options->allow_computer ? "on" : "off");
  }
  if (action == "tailscale") return tailscale_action(db, args, hooks);
  if (action == "tunnel") return tunnel_action(db, args, hooks);
  return usage(fmt::format("Unknown action: {}", action));
}

}  // namespace pellakin::remote
