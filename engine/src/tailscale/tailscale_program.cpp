#include "engine/src/tailscale/tailscale_program.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "base/fs/file_info.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::tailscale {
namespace {

constexpr std::size_t tailscale_stream_cap = 4 * 1024 * 1024;

std::optional<std::string> tailscale_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

TailscaleBinary find_tailscale() {
  TailscaleBinary binary;
  if (auto given = tailscale_env("PELLAKIN_TAILSCALE_BIN"); given && !given->empty()) {
    binary.path = *given;
    return binary;
  }
  if (auto path = tailscale_env("PATH")) {
    if (auto found = process::find_executable("tailscale", *path)) {
      binary.path = *found;
      return binary;
    }
  }
  for (const char* place : {"/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/opt/homebrew/bin/tailscale",
                            "/usr/local/bin/tailscale", "/usr/bin/tailscale"}) {
    if (fs::tool_file_executable(place)) {
      binary.path = place;
      break;
    }
  }
  return binary;
}

TailscaleRun run_tailscale(const TailscaleBinary& binary, const std::vector<std::string>& args) {
  if (!binary.path) return TailscaleNotInstalled{};
  // A missing file is "not installed"; any other start failure is reported as it is.
  if (::access(binary.path->c_str(), F_OK) != 0 && errno == ENOENT) return TailscaleNotInstalled{};
  process::Command command(*binary.path);
  command.args(args).env_clear().new_process_group(true).die_with_parent();
  for (const char* name : {"PATH", "HOME"}) {
    if (auto v = tailscale_env(name)) command.env(name, *v);
  }
  command.env("TERM", tailscale_env("TERM").value_or("dumb"));
  process::RunOptions options;
  options.timeout = binary.time_limit;
  options.max_output = tailscale_stream_cap;
  auto ran = process::run(std::move(command), options);
  if (!ran) return TailscaleFailed{fmt::format("Could not run Tailscale: {}", ran.error())};
  if (ran->timed_out) return TailscaleTimedOut{fmt::format("{}\n{}", text::lossy_utf8(ran->out), text::lossy_utf8(ran->err))};
  TailscaleOutput output;
  output.out = std::move(ran->out);
  output.err = std::move(ran->err);
  output.exited_normally = ran->status.signal == 0;
  output.exit_code = ran->status.code;
  return output;
}

std::string output_summary(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) return text::copy_n_chars(line, 200);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return "no output";
}

}  // namespace pellakin::tailscale
