#include "engine/src/coding_git/credential_handover.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "base/fs/fd.hpp"
#include "base/rt/search_path.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/child_env.hpp"

namespace pellakin::coding_git {

namespace {

using pellakin::UniqueFd;

// git runs the helper as `sh -c '<this> get'`. Only a request for a credential goes out, and it
// reaches only the engine; what git would store or erase stays inside.
constexpr std::string_view relay_helper =
    "!f() { test \"$1\" = get || { cat >/dev/null; exit 0; }; { cat; echo; } >&3 && cat <&3; }; f";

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

// Serves the engine's end of one command's socket pair: one request, one answer, then closed,
// so a program the command starts after git's own helper asked finds nobody to ask.
class CredentialServer {
 public:
  CredentialServer(UniqueFd ours, UniqueFd theirs, CredentialTarget target, CredentialFill fill)
      : ours_(std::move(ours)), theirs_(std::move(theirs)) {
    thread_ = std::thread([this, target = std::move(target), fill = std::move(fill)] { serve(target, fill); });
  }
  ~CredentialServer() {
    ::shutdown(ours_.get(), SHUT_RDWR);
    thread_.join();
  }
  CredentialServer(const CredentialServer&) = delete;
  CredentialServer& operator=(const CredentialServer&) = delete;

  int child_end() const { return theirs_.get(); }

 private:
  void serve(const CredentialTarget& target, const CredentialFill& fill) {
    std::string request;
    while (request.size() < request_limit && request.find("\n\n") == std::string::npos) {
      char chunk[1024];
      ssize_t n = ::read(ours_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    std::string answer = credential_answer(request, target, fill) + "\n";
    std::string_view rest = answer;
    while (!rest.empty()) {
      ssize_t n = ::send(ours_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(ours_.get(), SHUT_RDWR);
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

std::string credential_answer(std::string_view request, const CredentialTarget& target, const CredentialFill& fill) {
  if (attribute(request, "protocol") != target.protocol) return {};
  if (text::ascii_lower(attribute(request, "host")) != target.host) return {};
  std::string filled = fill(target);
  std::string_view username = attribute(filled, "username"), password = attribute(filled, "password");
  if (username.empty() || password.empty()) return {};
  return "username=" + std::string(username) + "\npassword=" + std::string(password) + "\n";
}

std::string user_credential(const std::string& git_program, const CredentialTarget& target) {
  process::Command fill(git_program);
  rt::strip_service_env(fill);
  // Started in the root folder with git's locations cleared, git reads no repository's
  // configuration; nor the system's, and it asks no person.
  fill.args({"credential", "fill"})
      .cwd("/")
      .env("PATH", rt::discover_login_path())
      .env("GIT_CONFIG_NOSYSTEM", "1")
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_ASKPASS", "")
      .env_remove("SSH_ASKPASS")
      .env_remove("GIT_DIR")
      .env_remove("GIT_WORK_TREE")
      .env_remove("GIT_COMMON_DIR")
      .env_remove("GIT_CONFIG_PARAMETERS")
      .env_remove("GIT_CONFIG_COUNT");
  process::RunOptions options;
  options.input = "url=" + target.url + "\n\n";
  options.timeout = std::chrono::seconds(30);
  options.max_output = request_limit;
  auto ran = process::run(std::move(fill), options);
  if (!ran || !ran->status.success()) return {};
  return ran->out;
}

void hand_over_credential(process::Command& command, const CredentialTarget& target, CredentialFill fill) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    command.refuse("The credential for the remote could not be handed over, so git was not run");
    return;
  }
  auto server = std::make_shared<CredentialServer>(UniqueFd(pair[0]), UniqueFd(pair[1]), target, std::move(fill));
  command.args({"-c", "credential.helper=", "-c", std::string("credential.helper=") + std::string(relay_helper)});
  const int end = server->child_end();
  command.pass_fd3(end, std::move(server));
}

}  // namespace pellakin::coding_git
