#include "engine/src/coding_git/git_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/text/utf8.hpp"
#include "engine/src/coding_git/credential_handover.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_walls.hpp"
#include "engine/src/coding_git/place_git.hpp"
#include "engine/src/coding_git/transport_words.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::coding_git {

bool local_git_address(std::string_view address) {
  if (address.starts_with("file://")) return true;
  if (address.find("://") != std::string_view::npos) return false;
  // git's scp-like form: a colon before any slash names a host.
  auto colon = address.find(':');
  auto slash = address.find('/');
  return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

namespace {

std::string local_path_of(const std::string& address) {
  std::string path = address.starts_with("file://") ? address.substr(7) : address;
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : canonical.string();
}

std::string made_repository_push_refusal(const std::string& remote, const std::string& path) {
  return fmt::format("Nothing was pushed to the remote {}, the folder {}: this repository was made after the folder "
                     "was chosen, so its Push runs in the walls of this agent's runs, which may not write there (to "
                     "push there as yourself, choose the folder again: a new agent on it, or for an extra folder, "
                     "remove it and add it back)",
                     remote, path);
}

// The addresses of the remotes the user's own configuration of the repository names.
std::vector<std::string> recorded_remote_urls(const std::string& program, const std::string& common_dir) {
  const std::string config = (std::filesystem::path(common_dir) / "config").string();
  process::Command read(program);
  read.args({"config", "--file", config, "-z", "--get-regexp", "^remote\\..*\\.url$"})
      .cwd("/")
      .env("GIT_CONFIG_NOSYSTEM", "1");
  process::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_output = 256 * 1024;
  auto ran = process::run(std::move(read), options);
  std::vector<std::string> urls;
  if (!ran || !ran->status.success()) return urls;
  std::string_view rest = ran->out;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (auto nl = entry.find('\n'); nl != std::string_view::npos) urls.emplace_back(entry.substr(nl + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return urls;
}

// The first key of a repository's configuration that would have git fetch through a program the
// engine did not choose: a promisor remote (a partial clone's missing objects come from it), the
// partial clone itself, or a remote's own upload program. Nothing when there is none.
std::optional<std::string> own_fetch_program_key(const std::string& folder) {
  process::Command read = git_read_command(
      folder, {},
      {"config", "-z", "--name-only", "--get-regexp",
       "^(remote\\..*\\.(promisor|uploadpack|partialclonefilter)|extensions\\.partialclone)$"});
  process::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  options.max_output = 256 * 1024;
  auto ran = process::run(std::move(read), options);
  if (!ran || !ran->status.success()) return std::nullopt;
  std::string_view out = ran->out;
  std::string_view first = out.substr(0, out.find('\0'));
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

// The user's known_hosts, where their own ssh records a host it meets for the first time
// (`StrictHostKeyChecking accept-new`): the engine's step over ssh may append to it as that ssh
// would, or every press meets the host as new. Only a file that is there (a grant holds a path
// that exists).
std::optional<std::string> ssh_known_hosts_grant() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  const std::filesystem::path known = std::filesystem::path(home) / ".ssh" / "known_hosts";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(known, ec))) return std::nullopt;
  return known.string();
}

}  // namespace

process::Command git_transport_command(const std::string& folder, const std::vector<std::string>& leading, bool hooks,
                                       const std::string& address) {
  return git_transport_command(folder, leading, hooks, std::vector<std::string>{address});
}

process::Command git_transport_command(const std::string& folder, const std::vector<std::string>& leading, bool hooks,
                                       const std::vector<std::string>& addresses) {
  const core::GitPlace& place = core::git_places::transport;
  const EngineGit git = engine_git();
  const std::string& program = git.program;
  // Outside every wall the user's own helpers answer git, as their own git's would.
  if (!git_runs_confined(folder)) return place_git(place, git, folder, leading, {.hooks = hooks});
  // A remote on this machine that a run may write is the run's: its hooks run at the push, so
  // the whole command is a step of the run's, with nothing of the user's. The user's own (where
  // no run may write) is written by the engine's step, granted that folder.
  std::vector<std::string> grants;
  std::vector<CredentialTarget> targets;
  const auto checkout = users_checkout(folder);
  // A repository a run made may declare itself a partial clone whose promisor remote names the
  // run's own upload program: a missing object would be fetched through it, in this step, with
  // the user's credential and agents. Its transports fetch no missing object.
  auto no_lazy_fetch = [&](process::Command& command) {
    if (!checkout) command.env("GIT_NO_LAZY_FETCH", "1");
  };
  // Nor does the engine's own step talk to any remote from such a repository once it names one
  // of those programs: the step holds the user's credential and agents (a run's step, above,
  // holds nothing of the user's).
  auto refuse_own_fetch = [&](process::Command& command) {
    if (checkout) return;
    if (auto key = own_fetch_program_key(folder))
      command.refuse(fmt::format("This repository was made after its folder was chosen, and its configuration names a "
                                 "program or remote of its own for fetching objects ({}), so the engine's git did not "
                                 "talk to any remote from it: choose the folder again in the agent's settings to use "
                                 "the repository as yours",
                                 *key));
  };
  const CredentialFill fill = [program, checkout](const CredentialTarget& t) {
    if (!checkout) return user_credential(program, t);
    return user_credential(program, t, checkout->git_dir, recorded_remote_urls(program, checkout->common_dir));
  };
  for (const auto& address : addresses) {
    if (local_git_address(address)) {
      std::string path = local_path_of(address);
      // Only the user's own configuration names a remote of the user's: a repository a run made
      // names the run's, which that run's walls reach or refuse.
      if (!checkout || (git_runs_confined(path) && !in_users_git_folder(path))) {
        const core::GitPlace& runs = core::git_places::run_transport;
        process::Command command = place_git(runs, git, folder, leading, {.hooks = hooks});
        give_credential(command, runs, {}, fill);
        no_lazy_fetch(command);
        return command;
      }
      if (place.local_remote) grants.push_back(path);
    } else if (auto target = credential_target(address)) {
      targets.push_back(std::move(*target));
    } else if (place.agents != core::GitPlace::Agents::users_and_known_hosts) {
      continue;
    } else if (auto known = ssh_known_hosts_grant();
               known && std::find(grants.begin(), grants.end(), *known) == grants.end()) {
      grants.push_back(std::move(*known));
    }
  }
  process::Command command = place_git(place, git, folder, leading, {.hooks = hooks, .also = grants});
  no_lazy_fetch(command);
  refuse_own_fetch(command);
  // Over http(s) only the credential the engine asked the user's helper for, for the hosts of
  // these addresses, handed to this one command. No helper of the user's runs in it.
  give_credential(command, place, std::move(targets), fill);
  return command;
}

rt::Task<std::optional<std::string>> remote_address(std::string folder, std::vector<std::string> leading,
                                                    std::string remote, bool push) {
  std::vector<std::string> args = {"remote", "get-url"};
  if (push) args.push_back("--push");
  args.insert(args.end(), {"--", remote});
  auto out = co_await git_output_text(std::move(folder), std::move(leading), std::move(args));
  if (!out) co_return std::nullopt;
  std::string_view line = text::trim(*out);
  if (line.empty() || line.find('\n') != std::string_view::npos) co_return std::nullopt;
  co_return std::string(line);
}

rt::Task<std::vector<std::string>> remote_addresses(std::string folder, std::vector<std::string> leading,
                                                   std::string remote, bool push) {
  std::vector<std::string> args = {"remote", "get-url", "--all"};
  if (push) args.push_back("--push");
  args.insert(args.end(), {"--", remote});
  auto out = co_await git_output_text(std::move(folder), std::move(leading), std::move(args));
  std::vector<std::string> addresses;
  if (!out) co_return addresses;
  for (auto& line : non_blank_lines(*out)) addresses.emplace_back(text::trim(line));
  co_return addresses;
}

std::string transport_error(const process::CommandOutput& output, const std::string& folder, const std::string& remote,
                            const std::string& address) {
  std::string lines = git_output_lines(output);
  if (!local_git_address(address) || !git_runs_confined(folder)) return lines;
  const std::string path = address.starts_with("file://") ? address.substr(7) : address;
  if (lines.find("does not appear to be a git repository") != std::string::npos)
    return fmt::format("The remote {} is the folder {}, which this agent's runs cannot reach, so git did not use it",
                       remote, path);
  // A repository with no checkout recorded as the user's when the folder was chosen (one a run
  // may have made, remotes and all) pushes to a folder on this machine only as a run's step.
  if (!users_checkout(folder) && remote_refused_the_write(output.err + "\n" + output.out))
    return made_repository_push_refusal(remote, path);
  return lines;
}

std::optional<std::string> home_repository_path(std::string_view address) {
  const char* home_env = std::getenv("HOME");
  if (!home_env || *home_env != '/' || !local_git_address(address)) return std::nullopt;
  const std::string home = local_path_of(home_env);
  const std::string path = local_path_of(std::string(address));
  if (!sandbox::path_within(path, home)) return std::nullopt;
  return path;
}

std::optional<std::string> push_into_the_home_layer(const std::string& folder, const std::string& remote,
                                                    const std::vector<std::string>& addresses) {
  if (!git_runs_confined(folder) || users_checkout(folder)) return std::nullopt;
  for (const auto& address : addresses) {
    // The run's step writes the home outside the agents' folders only in the agent's own layer:
    // the remote itself would get nothing, and git would answer success.
    auto path = home_repository_path(address);
    if (path && !git_runs_confined(*path))
      return made_repository_push_refusal(remote, address.starts_with("file://") ? address.substr(7) : address);
  }
  return std::nullopt;
}

}  // namespace pellakin::coding_git
