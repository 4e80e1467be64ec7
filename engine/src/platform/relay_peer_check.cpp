#include "engine/src/platform/relay_peer_check.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include "base/process/proc_info.hpp"
#include "base/process/process.hpp"

namespace pellakin::platform {
namespace {

std::optional<uint32_t> peer_pid_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The holder itself and at most 63 of its ancestors are compared.
constexpr int ancestry_steps = 64;

bool descends_from(uint32_t pid, uint32_t target) {
  for (int step = 0; step < ancestry_steps; ++step) {
    if (pid == target) return true;
    auto parent = process::parent_pid(pid);
    if (!parent || *parent <= 1) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace

std::vector<uint32_t> lsof_socket_holders(std::string_view output, uint16_t peer_port, uint16_t relay_port) {
  const std::string client_end = fmt::format("n127.0.0.1:{}->127.0.0.1:{}", peer_port, relay_port);
  std::vector<uint32_t> holders;
  std::optional<uint32_t> current;
  while (!output.empty()) {
    auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('p')) {
      current = peer_pid_number(line.substr(1));
    } else if (line == client_end && current) {
      holders.push_back(*current);
    }
  }
  return holders;
}

bool relay_peer_check(uint32_t target_pid, uint16_t peer_port, uint16_t relay_port) {
  process::Command lsof(lsof_program);
  lsof.args({"-nP", fmt::format("-iTCP@127.0.0.1:{}", peer_port), "-Fpn"})
      .std_in(process::Stdio::null)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::null);
  auto out = process::run(lsof);
  std::string_view listing = out ? std::string_view(out->out) : std::string_view();
  auto holders = lsof_socket_holders(listing, peer_port, relay_port);
  if (holders.empty()) return false;
  for (uint32_t holder : holders) {
    if (!descends_from(holder, target_pid)) return false;
  }
  return true;
}

}  // namespace pellakin::platform
