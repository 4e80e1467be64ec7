#pragma once
// The `serve` command line: options, their checks and the usage text.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::serve {

struct RunCapNumber {
  uint64_t value;
};
struct RunCapAuto {};
// Not given, a number (0 = no cap), or automatic.
using RunCapChoice = std::variant<std::monostate, RunCapNumber, RunCapAuto>;

struct ServeOptions {
  uint16_t port = 47821;
  std::string bind = "127.0.0.1";
  std::optional<std::string> data_dir;
  std::optional<std::string> dist;
  bool tailscale = false;
  bool tunnel = false;
  RunCapChoice max_runs;
  bool help = false;  // -h or --help: the usage is the answer, nothing starts
};

// `serve`'s whole usage: its options, then every host word of its table (`kHostWords`) by family.
const std::string& serve_usage();
// The usage of the remote actions (`pair`, `devices`, ...), from the same table.
const std::string& remote_usage();

// "--max-runs must be a number (0 = no cap) or auto" on a bad value.
Result<RunCapChoice> parse_max_runs(std::string_view text);

// IPv4 with first octet 127, or ::1.
bool is_loopback_address(const std::string& address);
bool is_ip_address(const std::string& address);

// Reads the options and the loopback rules; an error is printed as it is, with exit code 2.
Result<ServeOptions> parse_serve_options(const std::vector<std::string>& args);

}  // namespace pellakin::serve
