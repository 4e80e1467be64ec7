#pragma once
// A coding user who reaches a git host over ssh with a key file: the machine's own ssh client,
// found on the engine's search path with the configuration in the test's home (ssh takes its ~
// from the password database, which for these tests' users is not the home the test made), and
// the scripted ssh server (fakes/fake_sshd) that knows the user's key.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/git_repo.hpp"
#include "engine/testing/https_fake.hpp"

namespace pellakin::testing {

struct SshOnPath {
  TempDir bin;

  SshOnPath() {
    std::filesystem::permissions(bin.path(), std::filesystem::perms(0755));
    put_file(bin.path() / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n");
    std::filesystem::permissions(bin.path() / "ssh", std::filesystem::perms(0755));
  }
  std::string search_path() const {
    const char* path = std::getenv("PATH");
    return bin.path().string() + ":" + (path ? path : "/usr/bin:/bin");
  }
};

// The user's ~/.ssh for `host` (fake_sshd) as "ssh-host.test": a new key file the host takes,
// the host's key known, and `config` with the lines given after the host's own. False when the
// key could not be made.
inline bool ssh_user_for(const std::filesystem::path& home, const HttpsFake& host, const std::string& more = {}) {
  const std::filesystem::path dot_ssh = home / ".ssh";
  std::filesystem::create_directories(dot_ssh);
  std::filesystem::permissions(dot_ssh, std::filesystem::perms(0700));
  auto made = process::run(process::Command("ssh-keygen").args(
      {"-q", "-t", "ed25519", "-N", "", "-C", "owner", "-f", (dot_ssh / "id_ed25519").string()}));
  if (!made || !made->status.success()) return false;
  std::filesystem::copy_file(dot_ssh / "id_ed25519.pub", host.dir().path() / "authorized_key.pub");
  const std::string host_key = read_file(host.dir().path() / "host_key.pub");
  put_file(dot_ssh / "known_hosts", "ssh-host.test " + host_key.substr(0, host_key.rfind(' ')) + "\n");
  put_file(dot_ssh / "config", "Host ssh-host.test\n"
                               "  HostName 127.0.0.1\n  Port " + host.port() + "\n  User git\n"
                               "  IdentityFile " + (dot_ssh / "id_ed25519").string() + "\n  IdentitiesOnly yes\n"
                               "  UserKnownHostsFile " + (dot_ssh / "known_hosts").string() + "\n  HostKeyAlias ssh-host.test\n" +
                               more);
  std::filesystem::permissions(dot_ssh / "config", std::filesystem::perms(0600));
  return true;
}

}  // namespace pellakin::testing
