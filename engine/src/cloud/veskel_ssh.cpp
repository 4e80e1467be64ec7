// The agent program inside a box: a short-lived certificate and configuration from the tool, then
// the local ssh running `claude` in the box's workdir. Secrets never ride on this command line.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/cloud/veskel_backend.hpp"
#include "engine/src/rt/child_env.hpp"

namespace pellakin::cloud {
namespace {

bool valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool looks_like_secret(std::string_view name) {
  const std::string upper = text::ascii_upper(name);
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "SESSION", "CREDENTIAL", "AUTH", "COOKIE"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Result<std::string> box_agent_line(std::string_view workdir, const std::vector<std::string>& args, const EnvPairs& env) {
  std::string line = fmt::format("cd {} && exec", shell_quote(workdir));
  if (!env.empty()) line += " env";
  for (const auto& [name, value] : env) {
    if (!valid_env_name(name)) return failf("Invalid environment variable name: {}", text::quoted_value(name));
    if (looks_like_secret(name)) {
      return failf("{} looks like a secret: secrets reach a cloud box only as veskel Secrets", name);
    }
    line += ' ';
    line += shell_quote(fmt::format("{}={}", name, value));
  }
  line += ' ';
  line += shell_quote("claude");
  for (const auto& a : args) {
    line += ' ';
    line += shell_quote(a);
  }
  return line;
}

rt::Task<Result<process::Child>> cloud_box_ssh(const VeskelBackend& backend, CloudBox box,
                                               std::vector<std::string> args, EnvPairs env) {
  auto remote = box_agent_line(box.workdir, args, env);
  if (!remote) co_return std::unexpected(remote.error());

  std::vector<std::string> cert = {"ssh-cert", box_reference(box), "--json"};
  auto certifying = run_veskel_success(backend.command_timeout, backend, std::move(cert));
  if (auto certified = co_await std::move(certifying); !certified) {
    co_return fail(tool_error_text(certified.error(), "ssh-cert"));
  }
  std::vector<std::string> config_args = {"ssh-config", box_reference(box), "--json"};
  auto configuring = run_veskel_success(backend.command_timeout, backend, std::move(config_args));
  auto configured = co_await std::move(configuring);
  if (!configured) co_return fail(tool_error_text(configured.error(), "ssh-config"));
  auto parsed = json::parse(text::trim(*configured));
  if (!parsed) co_return failf("veskel ssh-config printed no JSON: {}", text_tail(*configured));
  const std::string host = json_text_member(*parsed, "host");
  const std::string config = json_text_member(*parsed, "config");
  // The host goes to ssh as a word after "--", but a leading "-" or a blank is never a host alias.
  if (host.empty() || host.starts_with("-") || has_whitespace(host) || config.empty()) {
    co_return fail("veskel ssh-config printed no usable Host block");
  }
  auto folder = ensure_box_folder(backend.state_folder, box.name);
  if (!folder) co_return std::unexpected(folder.error());
  const auto config_path = *folder / "ssh_config";
  if (auto written = write_private_file(config_path, config); !written) co_return std::unexpected(written.error());

  process::Command command(backend.ssh);
  rt::scrub_child_env(command);
  command.args({"-F", config_path.string(), "-T", "-o", "BatchMode=yes", "-o", "ServerAliveInterval=30", "--", host,
                *remote});
  command.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
  auto started = command.spawn();
  if (!started) co_return failf("Cannot run ssh: {}", started.error());
  co_return std::move(*started);
}

}  // namespace pellakin::cloud
