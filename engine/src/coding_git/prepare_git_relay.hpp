#pragma once
// Setting up one turn's git relay: its folder and check repository, a loopback listener, a
// fresh relay id, the credential and the rewrites that point the agent's git at it. The relay
// serves until the returned handle is dropped.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/coding_git/git_relay_config.hpp"
#include "engine/src/coding_git/github_remote.hpp"
#include "engine/src/rt/stop_signal.hpp"

namespace pellakin::coding_git {

struct GitRelaySetup {
  std::filesystem::path data_dir;
  std::filesystem::path workspace;
  std::string repo_slug;  // owner/name
  std::string branch;
  std::string token;       // the owner's GitHub token
  std::string upstream_base;  // the turn passes "https://" and GitHub's host
  std::string git_program;
  std::string curl_program;
  // The run's entry of pushed commits; this turn's cell starts from it. A fresh cell when null.
  std::shared_ptr<PushedCommitCell> shared_pushed_commit;
  // The turn's own cell, when the deploy callback already holds it; a fresh cell when null.
  std::shared_ptr<PushedCommitCell> run_pushed_commit;
  DeployCallback deploy;
};

class GitRelay {
 public:
  GitRelay(std::shared_ptr<const GitRelayConfig> config, uint16_t port, rt::StopSignalPtr stop);
  GitRelay(const GitRelay&) = delete;
  GitRelay& operator=(const GitRelay&) = delete;
  // Stops accepting; connections already accepted run on.
  ~GitRelay();

  const GitRelayConfig& config() const { return *config_; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}/{id}/repo" and ".../deploy".
  std::string repo_url() const;
  std::string deploy_url() const;
  // The three insteadOf pairs that send the repository's GitHub addresses here.
  std::vector<ConfigPair> rewrites() const;
  // What the agent program's environment gets: git's configuration variables of the
  // rewrites, and PELLAKIN_DEPLOY_URL when the run may deploy.
  std::vector<ConfigPair> agent_env() const;
  // Lets the agent program's processes in (0 until the program has started).
  void set_agent_pid(uint32_t pid) const { config_->agent_pid->exchange(pid); }

 private:
  std::shared_ptr<const GitRelayConfig> config_;
  uint16_t port_;
  rt::StopSignalPtr stop_;
};

// The program in /usr/bin or /bin, never the user-extended tool path: the relay's curl gets the
// owner's token and its git judges pushes.
std::optional<std::string> root_tool_program(std::string_view name);

// Errors are the reason of "Git push is not available in this run: {}".
rt::Task<Result<std::unique_ptr<GitRelay>>> prepare_git_relay(GitRelaySetup setup);

}  // namespace pellakin::coding_git
