#include "engine/src/coding_git/git_runner.hpp"

#include <algorithm>
#include <set>

#include "base/process/lookup.hpp"
#include "base/text/whole_integer.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::coding_git {

std::vector<std::string> git_fixed_options(bool allow_hooks) {
  std::vector<std::string> options = {"--no-optional-locks", "-c", "core.quotepath=off", "-c", "core.fsmonitor=false"};
  if (!allow_hooks) options.insert(options.end(), {"-c", "core.hooksPath=/dev/null"});
  // Only https, ssh and local paths: no ext:: or other transports that a repository's remotes or
  // url rewrites could name to run a program. The ssh program is ours, never the repository's
  // core.sshCommand, and it never asks for a password or a host key.
  options.insert(options.end(), {"-c", "protocol.allow=never", "-c", "protocol.https.allow=always", "-c",
                                 "protocol.ssh.allow=always", "-c", "protocol.file.allow=user", "-c",
                                 "core.sshCommand=ssh -o BatchMode=yes", "-c", "ssh.variant=ssh"});
  return options;
}

process::Command git_command(const std::string& folder, const std::vector<std::string>& leading, bool allow_hooks) {
  const std::string& search_path = rt::discover_login_path();
  return git_command_of(process::find_executable("git", search_path).value_or("git"), folder, leading, allow_hooks);
}

process::Command git_command_of(const std::string& program, const std::string& folder,
                                const std::vector<std::string>& leading, bool allow_hooks) {
  const std::string& search_path = rt::discover_login_path();
  process::Command command(program);
  command.args(git_fixed_options(allow_hooks)).args(leading).cwd(folder);
  rt::strip_service_env(command);
  command.env("PATH", search_path)
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env_remove("GIT_DIR")
      .env_remove("GIT_WORK_TREE")
      .env_remove("GIT_INDEX_FILE")
      // These would replace the ssh command fixed above.
      .env_remove("GIT_SSH")
      .env_remove("GIT_SSH_COMMAND")
      .env_remove("GIT_SSH_VARIANT");
  command.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  return command;
}

rt::Task<Result<process::CommandOutput>> git_output(std::string folder, std::vector<std::string> leading,
                                                    std::vector<std::string> args, std::chrono::milliseconds limit) {
  process::Command command = git_command(folder, leading, false);
  command.args(args);
  co_return co_await process::command_output(std::move(command), limit);
}

std::chrono::milliseconds git_time_left(std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds limit) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), limit);
}

rt::Task<std::optional<std::string>> git_output_text(std::string folder, std::vector<std::string> leading,
                                                     std::vector<std::string> args) {
  process::Command command = git_command(folder, leading, false);
  command.args(args);
  auto output = co_await process::command_output(std::move(command), git_long_limit);
  if (!output || !output->success()) co_return std::nullopt;
  co_return std::move(output->out);
}

rt::Task<Result<std::string>> run_git_capture(std::string folder, std::vector<std::string> leading,
                                              std::vector<std::string> args) {
  auto output = co_await git_output(std::move(folder), std::move(leading), std::move(args));
  if (!output) co_return std::unexpected(output.error());
  if (!output->success()) co_return fail(git_output_lines(*output));
  co_return std::move(output->out);
}

std::optional<int64_t> git_integer(std::string_view text) { return text::parse_integer<int64_t>(text::trim(text)); }

std::vector<std::string> non_blank_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!text::trim(line).empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string git_output_lines(const process::CommandOutput& output) {
  std::string_view stream = text::trim(output.err).empty() ? std::string_view(output.out) : std::string_view(output.err);
  std::vector<std::string> lines = non_blank_lines(stream);
  std::size_t first = lines.size() > 8 ? lines.size() - 8 : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined.push_back('\n');
    joined += lines[i];
  }
  return rt::redact_secrets(joined);
}

rt::Task<std::optional<std::string>> git_symbolic_ref(std::string folder, std::vector<std::string> leading) {
  std::vector<std::string> args = {"symbolic-ref", "-q", "--short", "HEAD"};
  auto out = co_await git_output_text(std::move(folder), std::move(leading), std::move(args));
  if (!out) co_return std::nullopt;
  std::string_view name = text::trim(*out);
  if (name.empty()) co_return std::nullopt;
  co_return std::string(name);
}

std::vector<std::string> filter_options_from_config(std::string_view z_output) {
  std::set<std::string> names;
  std::size_t pos = 0;
  while (true) {
    std::size_t scope_end = z_output.find('\0', pos);
    if (scope_end == std::string_view::npos) break;
    std::size_t entry_end = z_output.find('\0', scope_end + 1);
    if (entry_end == std::string_view::npos) break;
    std::string_view scope = z_output.substr(pos, scope_end - pos);
    std::string_view entry = z_output.substr(scope_end + 1, entry_end - scope_end - 1);
    pos = entry_end + 1;
    if (scope != "worktree" && scope != "local") continue;
    std::string_view key = entry.substr(0, entry.find('\n'));
    if (key.size() < 7 || !key.starts_with("filter.")) continue;
    std::string_view rest = key.substr(7);
    auto last_dot = rest.rfind('.');
    if (last_dot == std::string_view::npos) continue;
    names.emplace(rest.substr(0, last_dot));
  }
  std::vector<std::string> options;
  for (const auto& name : names) {
    for (const char* setting : {"clean=", "smudge=", "process=", "required=false"}) {
      options.push_back("-c");
      options.push_back("filter." + name + "." + setting);
    }
  }
  return options;
}

rt::Task<std::optional<std::vector<std::string>>> git_filter_config(
    std::string folder, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto limit = [&] { return deadline ? git_time_left(*deadline, git_query_limit) : git_query_limit; };
  // Outside a repository git still answers from the user's own configuration.
  process::Command probe = git_command(folder, {}, false);
  probe.args({"rev-parse", "--git-dir"});
  auto inside = co_await process::command_output(std::move(probe), limit());
  if (!inside || !inside->success()) co_return std::nullopt;
  auto reading = repository_filter_config(std::move(folder), deadline);
  co_return co_await std::move(reading);
}

rt::Task<std::optional<std::vector<std::string>>> repository_filter_config(
    std::string folder, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto limit = [&] { return deadline ? git_time_left(*deadline, git_query_limit) : git_query_limit; };
  process::Command command = git_command(folder, {}, false);
  command.args({"config", "-z", "--show-scope", "--get-regexp", "^filter\\."});
  auto output = co_await process::command_output(std::move(command), limit());
  if (!output || !output->code) co_return std::nullopt;
  if (*output->code == 1) co_return std::vector<std::string>{};
  if (*output->code != 0) co_return std::nullopt;
  co_return filter_options_from_config(output->out);
}

std::optional<process::Command> gh_command_in(const std::string& search_path) {
  auto path = process::find_executable("gh", search_path);
  if (!path) return std::nullopt;
  process::Command command(*path);
  rt::strip_service_env(command);
  command.env("PATH", search_path).env("GH_PROMPT_DISABLED", "1").env("GH_NO_UPDATE_NOTIFIER", "1").env("NO_COLOR", "1");
  return command;
}

std::optional<process::Command> gh_command() { return gh_command_in(rt::discover_login_path()); }

rt::Task<bool> gh_auth_status_in(GhAuthCache& cache, std::string search_path) {
  using clock = std::chrono::steady_clock;
  {
    std::lock_guard lock(cache.lock);
    if (cache.probed_at &&
        std::chrono::duration_cast<std::chrono::seconds>(clock::now() - *cache.probed_at).count() <= 299) {
      co_return cache.answer;
    }
  }
  bool answer = false;
  if (auto command = gh_command_in(search_path)) {
    command->args({"auth", "status"});
    auto output = co_await process::command_output(std::move(*command), std::chrono::seconds(8));
    answer = output && output->success();
  }
  std::lock_guard lock(cache.lock);
  cache.probed_at = clock::now();
  cache.answer = answer;
  co_return answer;
}

rt::Task<bool> gh_auth_status() {
  static GhAuthCache* cache = new GhAuthCache();
  std::string search_path = rt::discover_login_path();
  co_return co_await gh_auth_status_in(*cache, std::move(search_path));
}

}  // namespace pellakin::coding_git
