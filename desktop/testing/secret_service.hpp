#pragma once
// Test helper: a private session bus with an unlocked gnome-keyring Secret Service on it, its
// keyring files below `folder`. Programs get it through apply(); the test process through
// use_in_this_process() before its first keychain call.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process/process.hpp"

namespace pellakin::desktop::testing {

class DesktopSession;

// The keyring's password dialog on the session's display, "" while none is shown.
std::string keyring_prompt(const DesktopSession& session);
// The dialog shown within a minute, then declined (Escape) and gone: false when it never came.
bool decline_keyring_prompt(const DesktopSession& session);

class SecretServiceSession {
 public:
  explicit SecretServiceSession(const std::filesystem::path& folder);
  // The daemon started again on the same keyring files without its password, as after a login
  // that did not unlock it: the login keyring is locked (a first start without one has none).
  // Its password prompts go to gcr-prompter on `display`. Empty when up; else why not.
  std::string restart_locked(const std::string& display);
  // The daemon started again on the same files with their password, as after a login that
  // unlocked it. Empty when up; else why not.
  std::string restart_unlocked();
  // The daemon killed, as in a crash, and left to the bus to start again, unlocked, on the next
  // call to the Secret Service's name, as an activatable keyring is. Empty when done; else why not.
  std::string crash_to_activatable();
  // The login keyring locked while the daemon runs, as a screen lock or its timeout does: true
  // when it is.
  bool lock_login();
  // Empty when the service is up; else why not.
  const std::string& error() const { return error_; }
  const std::string& bus_address() const { return bus_address_; }
  void apply(process::Command& command) const;
  // Until the session ends, when the earlier bus address is put back.
  void use_in_this_process();
  ~SecretServiceSession();
  // secret-tool against this service: its output and exit code.
  process::Output secret_tool(const std::vector<std::string>& args, const std::string& input = "") const;

 private:
  // The daemon given its password on standard input; up once an item can be stored and removed.
  std::string start_unlocked();

  std::filesystem::path folder_;
  process::Child bus_;
  process::Child keyring_;
  process::Child prompter_;
  std::string bus_address_;
  std::string error_;
  bool swapped_ = false;
  std::optional<std::string> earlier_bus_;
};

}  // namespace pellakin::desktop::testing
