#include "engine/src/coding_git/credential_handover.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/fs/fd.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/core/engine_temp.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/child_env.hpp"

namespace pellakin::coding_git {

namespace {

using pellakin::UniqueFd;

// git runs the helper as `sh -c '<this> get'`. Only a request for a credential goes out, and it
// reaches only the engine; what git would store or erase stays with git. The answer ends at its
// blank line, read a byte at a time, so the next ask on the same descriptor finds its own.
constexpr std::string_view relay_helper =
    "!f() { test \"$1\" = get || { cat >/dev/null; exit 0; }; { cat; echo; } >&3 && "
    "while IFS= read -r line <&3 && test -n \"$line\"; do printf '%s\\n' \"$line\"; done; }; f";

// A request is a few short lines; anything longer is not git's.
constexpr std::size_t request_limit = 16 * 1024;

std::string_view attribute(std::string_view lines, std::string_view key) {
  std::size_t pos = 0;
  while (pos < lines.size()) {
    std::size_t nl = lines.find('\n', pos);
    std::string_view line = lines.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') return line.substr(key.size() + 1);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

// Serves the engine's end of one command's socket pair: each request (its attributes up to a
// blank line) gets its answer and a blank line, until the command is dropped.
class CredentialServer {
 public:
  CredentialServer(UniqueFd ours, UniqueFd theirs, std::vector<CredentialTarget> targets, CredentialFill fill)
      : ours_(std::move(ours)), theirs_(std::move(theirs)) {
    thread_ = std::thread([this, targets = std::move(targets), fill = std::move(fill)] { serve(targets, fill); });
  }
  ~CredentialServer() {
    ::shutdown(ours_.get(), SHUT_RDWR);
    thread_.join();
  }
  CredentialServer(const CredentialServer&) = delete;
  CredentialServer& operator=(const CredentialServer&) = delete;

  int child_end() const { return theirs_.get(); }

 private:
  void serve(const std::vector<CredentialTarget>& targets, const CredentialFill& fill) {
    std::string pending;
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\n\n")) == std::string::npos) {
        if (pending.size() >= request_limit) return;
        char chunk[1024];
        ssize_t n = ::read(ours_.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(chunk, static_cast<std::size_t>(n));
      }
      std::string request = pending.substr(0, end + 1);
      pending.erase(0, end + 2);
      std::string answer = credential_answer(request, targets, fill) + "\n";
      std::string_view rest = answer;
      while (!rest.empty()) {
        ssize_t n = ::send(ours_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  UniqueFd ours_, theirs_;
  std::thread thread_;
};

}  // namespace

std::optional<CredentialTarget> credential_target(std::string_view address) {
  std::string_view protocol;
  for (std::string_view scheme : {"https", "http"}) {
    if (address.size() > scheme.size() + 3 && text::ascii_lower(address.substr(0, scheme.size())) == scheme &&
        address.substr(scheme.size(), 3) == "://") {
      protocol = scheme;
      break;
    }
  }
  if (protocol.empty()) return std::nullopt;
  std::string_view rest = address.substr(protocol.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  return CredentialTarget{std::string(protocol), text::ascii_lower(authority), std::string(address)};
}

std::string credential_answer(std::string_view request, const std::vector<CredentialTarget>& targets,
                              const CredentialFill& fill) {
  const std::string host = text::ascii_lower(attribute(request, "host"));
  for (const auto& target : targets) {
    if (attribute(request, "protocol") != target.protocol || host != target.host) continue;
    std::string filled = fill(target);
    std::string_view username = attribute(filled, "username"), password = attribute(filled, "password");
    if (username.empty() || password.empty()) return {};
    return "username=" + std::string(username) + "\npassword=" + std::string(password) + "\n";
  }
  return {};
}

namespace {

// A git folder that names the recorded checkout's for the user's conditions and holds none of
// its configuration: its own empty objects and refs, and a configuration of the remotes'
// addresses only (what `hasconfig:remote.*.url` looks at). Removed with it. Among the engine's
// own files: git reads it outside every wall, where a helper it named would run.
struct ConditionFolder {
  core::EngineTempFolder folder{"pk-credential-"};
  std::string path;
  ConditionFolder(const std::vector<std::string>& remote_urls) {
    if (!folder) return;
    path = folder.path().string();
    std::error_code ec;
    std::filesystem::create_directory(path + "/objects", ec);
    std::filesystem::create_directory(path + "/refs", ec);
    std::ofstream config(path + "/config");
    for (std::size_t i = 0; i < remote_urls.size(); ++i) {
      // Values are quoted as git's own files quote them; a line break cannot be one.
      if (remote_urls[i].find_first_of("\n\r") != std::string::npos) continue;
      std::string quoted;
      for (char c : remote_urls[i]) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      config << "[remote \"r" << i << "\"]\n\turl = \"" << quoted << "\"\n";
    }
  }
};

}  // namespace

std::string user_credential(const std::string& git_program, const CredentialTarget& target,
                            const std::optional<std::string>& git_dir, const std::vector<std::string>& remote_urls) {
  process::Command fill(git_program);
  rt::strip_service_env(fill);
  // Started in the root folder with git's locations cleared, git reads no repository's
  // configuration; nor the system's, and it asks no person.
  fill.args({"credential", "fill"})
      .cwd("/")
      .env("PATH", engine_search_path())
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_ASKPASS", "")
      .env_remove("SSH_ASKPASS")
      .env_remove("GIT_DIR")
      .env_remove("GIT_WORK_TREE")
      .env_remove("GIT_COMMON_DIR")
      .env_remove("GIT_CONFIG_PARAMETERS")
      .env_remove("GIT_CONFIG_COUNT");
  std::optional<ConditionFolder> conditions;
  if (git_dir) {
    conditions.emplace(remote_urls);
    // The checkout's own folder for the conditions; its shared folder (and configuration) ours.
    if (!conditions->path.empty()) fill.env("GIT_DIR", *git_dir).env("GIT_COMMON_DIR", conditions->path);
  }
  process::RunOptions options;
  options.input = "url=" + target.url + "\n\n";
  options.timeout = std::chrono::seconds(30);
  options.max_output = request_limit;
  auto ran = process::run(std::move(fill), options);
  if (!ran || !ran->status.success()) return {};
  return ran->out;
}

void hand_over_credential(process::Command& command, std::vector<CredentialTarget> targets, CredentialFill fill) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    command.refuse("The credential for the remote could not be handed over, so git was not run");
    return;
  }
  auto server = std::make_shared<CredentialServer>(UniqueFd(pair[0]), UniqueFd(pair[1]), std::move(targets), std::move(fill));
  command.args({"-c", "credential.helper=", "-c", std::string("credential.helper=") + std::string(relay_helper)});
  const int end = server->child_end();
  command.pass_fd3(end, std::move(server));
}

void give_credential(process::Command& command, const core::GitPlace& place, std::vector<CredentialTarget> targets,
                     CredentialFill fill) {
  using Credential = core::GitPlace::Credential;
  if (place.credential == Credential::none) return;
  if (place.credential == Credential::emptied || targets.empty()) {
    command.args({"-c", "credential.helper="});
    return;
  }
  hand_over_credential(command, std::move(targets), std::move(fill));
}

}  // namespace pellakin::coding_git
