#pragma once
// What every sign-in of an agent program shares: the running login program (and a helper it
// may hand over to), what it printed, and one stop that kills them with their whole process
// groups and wipes the output, so that neither the sign-in address nor a typed code stays in
// memory.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/fd.hpp"
#include "base/process/process.hpp"

namespace pellakin::provider_admin {

inline constexpr std::size_t sign_in_output_cap = 65536;

class SignInProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // `output` is what the program prints on: the controlling side of its terminal, or its
  // output pipe. It is made non-blocking.
  SignInProcess(process::Child child, UniqueFd output);
  virtual ~SignInProcess();
  SignInProcess(const SignInProcess&) = delete;
  SignInProcess& operator=(const SignInProcess&) = delete;

  bool stopped() const { return stopped_.load(); }

  // Effective once: SIGKILL to the login's and the helper's groups, both reaped, the output
  // wiped. True for the call that stopped it.
  bool stop();

  // The login's exit, once it has exited (kept after the first look); nothing while it runs.
  std::optional<process::ExitStatus> login_exit();
  // A helper program that carries on after the login, killed with the sign-in.
  void adopt_helper(process::Child helper);
  std::optional<process::ExitStatus> helper_exit();

  std::optional<Clock::time_point> expiry() const;
  void set_expiry(Clock::time_point at);
  bool expired() const;

  // One round of reading: waits up to `wait` for output and keeps what fits under the cap.
  // False once the output has ended (end of file or a read error); then it only sleeps for
  // `idle`. `fresh` tells whether bytes came.
  bool pump(bool reading, std::chrono::milliseconds wait, std::chrono::milliseconds idle, bool* fresh = nullptr);
  std::size_t output_size() const;
  // The output from byte `from` on, invalid UTF-8 replaced.
  std::string output_text(std::size_t from = 0) const;

  // Writes all of `bytes` to the output descriptor (a terminal) before `deadline`; a full
  // terminal is retried every 20 ms.
  bool write_until(std::string_view bytes, Clock::time_point deadline);

 private:
  std::atomic<bool> stopped_{false};
  const pid_t pid_;
  UniqueFd output_;
  mutable std::mutex child_lock_;
  process::Child child_, helper_;
  pid_t helper_group_ = 0;
  std::optional<process::ExitStatus> login_exit_, helper_exit_;
  mutable std::mutex expiry_lock_;
  std::optional<Clock::time_point> expiry_;
  mutable std::mutex output_lock_;
  std::string bytes_;
};

}  // namespace pellakin::provider_admin
