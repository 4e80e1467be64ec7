#pragma once
// Finding the tailscale program and running it once under its time limit.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellakin::tailscale {

struct TailscaleBinary {
  std::optional<std::string> path;  // none: not installed
  std::chrono::milliseconds time_limit{10'000};
};

struct TailscaleOutput {
  std::string out;
  std::string err;
  bool exited_normally = false;
  int exit_code = -1;
  bool success() const { return exited_normally && exit_code == 0; }
};
struct TailscaleNotInstalled {};
struct TailscaleTimedOut {
  std::string text;  // "{out}\n{err}" captured before the kill
};
struct TailscaleFailed {
  std::string message;
};
using TailscaleRun = std::variant<TailscaleOutput, TailscaleNotInstalled, TailscaleTimedOut, TailscaleFailed>;

// PELLAKIN_TAILSCALE_BIN as given (unchecked), else PATH, else the usual install places.
TailscaleBinary find_tailscale();
// Environment emptied but for PATH, HOME and TERM; standard input closed; own process group.
TailscaleRun run_tailscale(const TailscaleBinary& binary, const std::vector<std::string>& args);

// The first non-empty trimmed line, cut to 200 characters, or "no output".
std::string output_summary(std::string_view text);

}  // namespace pellakin::tailscale
