#include "engine/src/platform/lsappinfo.hpp"

#include <charconv>

#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::platform {
namespace {

constexpr std::string_view kNoFront = "cannot tell which app is in front";

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A quoted value stands for the text inside (none when empty); an unquoted one for no text.
std::optional<std::string> quoted_value(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  std::string_view inner = v.substr(1, v.size() - 2);
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

}  // namespace

std::optional<std::string> run_lsappinfo(const std::string& program, const std::vector<std::string>& args) {
  process::Command command(program);
  command.args(args).std_in(process::Stdio::null).std_err(process::Stdio::null);
  process::RunOptions options;
  options.timeout = std::chrono::seconds(1);
  auto out = process::run(std::move(command), options);
  if (!out || out->timed_out || !out->status.success() || !text::is_valid_utf8(out->out)) return std::nullopt;
  return std::move(out->out);
}

Result<FrontApp> parse_lsappinfo_info(std::string_view output) {
  std::optional<std::string> display_name, bundle_id;
  std::optional<pid_t> pid;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = text::trim(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = strip_quotes(text::trim(line.substr(0, eq)));
    std::string_view value = text::trim(line.substr(eq + 1));
    if (key == "LSDisplayName") {
      display_name = quoted_value(value);
    } else if (key == "CFBundleIdentifier") {
      bundle_id = quoted_value(value);
    } else if (key == "pid") {
      int32_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && ptr == value.data() + value.size()) pid = n;
    }
  }
  std::optional<std::string> name = display_name ? display_name : bundle_id;
  if (!name || !pid) return fail(std::string(kNoFront));
  return FrontApp{*name, bundle_id, *pid};
}

Result<FrontApp> front_app_lsappinfo(const std::string& program) {
  auto front = run_lsappinfo(program, {"front"});
  if (!front) return fail(std::string(kNoFront));
  std::string_view asn = text::trim(*front);
  if (!asn.starts_with("ASN:")) return fail(std::string(kNoFront));
  for (char c : asn) {
    if (text::is_ascii_space(c)) return fail(std::string(kNoFront));
  }
  auto info = run_lsappinfo(program, {"info", "-only", "name", "-only", "bundleid", "-only", "pid", std::string(asn)});
  if (!info) return fail(std::string(kNoFront));
  return parse_lsappinfo_info(*info);
}

}  // namespace pellakin::platform
