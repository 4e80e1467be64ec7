#include "engine/src/sandbox/exec/own_namespaces.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/src/sandbox/exec/caller_paths.hpp"
#include "engine/src/sandbox/exec/refused_writes.hpp"
#include "engine/src/sandbox/exec/second_names.hpp"

namespace pellakin::sandbox_exec {

namespace {

// Whether the calling thread holds the system-administration capability of its own user
// namespace (a user namespace it made gives it every one there); unreadable counts as held, so
// nothing is told that the kernel may not refuse.
bool holds_admin(const Caller& caller) {
  const int fd = ::openat(caller.proc.get(), "status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const auto at = text.find("\nCapEff:");
  if (at == std::string_view::npos) return true;
  const unsigned long long effective = std::strtoull(std::string(text.substr(at + 8, 32)).c_str(), nullptr, 16);
  return (effective >> CAP_SYS_ADMIN) & 1;
}

}  // namespace

void note_callers_own_sandbox(const Caller& caller) {
  char program[PATH_MAX];
  CallerReach reach;
  const ssize_t n = ::readlinkat(caller.proc.get(), "exe", program, sizeof program);
  note_kept(Refused::own_sandbox, n > 0 && static_cast<std::size_t>(n) < sizeof program
                                      ? std::string(program, static_cast<std::size_t>(n))
                                      : std::string("a program"));
}

bool is_namespace_call(int nr) { return nr == SCMP_SYS(unshare) || nr == SCMP_SYS(clone); }

int answer_namespace_call(int listener, const seccomp_notif& req) {
  // Another user's runs are refused such a namespace with the sandbox off as well.
  if (::geteuid() != 0) return kLetThrough;
  if (auto caller = find_caller(listener, req); caller && !holds_admin(*caller)) note_callers_own_sandbox(*caller);
  return kLetThrough;
}

}  // namespace pellakin::sandbox_exec
