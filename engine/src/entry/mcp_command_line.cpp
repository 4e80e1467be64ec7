#include "engine/src/entry/mcp_command_line.hpp"

#include <charconv>

#include "base/text/split.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::entry {
namespace {

// A signed 64-bit decimal with at most one leading sign, nothing else.
std::optional<int64_t> decimal_id(const std::string& text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::string_view digits(text);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  std::string number = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<McpCommandLine> read_mcp_command_line(const Args& args) {
  std::optional<std::string> socket, agent;
  McpCommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return McpCommandLine{.help = true};
    if (arg.size() < 5 || arg.size() > 10 || !text::is_valid_utf8(arg)) continue;
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    bool takes_value = true;
    if (arg == "--socket") {
      socket = value ? std::optional(*value) : std::nullopt;
    } else if (arg == "--agent") {
      agent = value && text::is_valid_utf8(*value) ? std::optional(*value) : std::nullopt;
    } else if (arg == "--channel") {
      line.bridge.tools.channel = value ? decimal_id(*value) : std::nullopt;
    } else if (arg == "--task") {
      line.bridge.task = value ? decimal_id(*value) : std::nullopt;
    } else if (arg == "--server") {
      if (value && text::is_valid_utf8(*value)) line.bridge.outside_server = *value;
    } else if (arg == "--vorn") {
      if (value && !line.vorn) line.vorn = *value;
    } else if (arg == "--hosts") {
      // Comma-separated; no value allows none.
      std::vector<std::string> hosts;
      for (auto host : text::split(value ? std::string_view(*value) : std::string_view(), ','))
        if (!host.empty()) hosts.emplace_back(host);
      line.bridge.page_hosts = std::move(hosts);
    } else {
      takes_value = false;
      if (arg == "--collab") line.bridge.tools.collab = true;
      if (arg == "--ask") line.bridge.tools.ask = true;
      if (arg == "--computer") line.bridge.tools.computer = true;
    }
    if (takes_value && value) ++i;
  }
  if (!socket || !agent) return std::nullopt;
  line.bridge.socket = std::move(*socket);
  line.bridge.agent = std::move(*agent);
  return line;
}

}  // namespace pellakin::entry
