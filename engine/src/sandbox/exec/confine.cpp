#include "engine/src/sandbox/exec/confine.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/keyctl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>

#include <dirent.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "engine/src/sandbox/exec/built_filters.hpp"
#include "engine/src/sandbox/exec/landlock_rules.hpp"
#include "engine/src/sandbox/exec/pids_cgroup.hpp"
#include "engine/src/sandbox/exec/socket_binds.hpp"
#include "engine/src/sandbox/exec/system_call_filter.hpp"

namespace pellakin::sandbox_exec {

namespace {

std::string os_error(int e) { return std::strerror(e); }

constexpr std::string_view kPathSocketGap = "path sockets of the host outside the profile stay reachable";

// From now on, connections to abstract unix sockets bound outside this process's domain are
// refused, and so are connections to the host's path sockets other than `sockets`; sockets the
// program makes itself, and the network, stay as they are. Returns what the kernel lacks.
Result<std::string> scope_sockets(const std::vector<std::string>& sockets) {
  const long abi = landlock::abi();
  if (abi < 0)
    return fmt::format("abstract sockets and {}: the kernel has no Landlock ({})", kPathSocketGap, os_error(errno));
  if (abi < landlock::kScopeAbi)
    return fmt::format("abstract sockets and {}: the kernel's Landlock has no socket scope", kPathSocketGap);
  // Handling one file right makes the kernel refuse every move to another folder unless it is
  // allowed (REFER): allowed everywhere, since only connections are limited here.
  landlock::RulesetAttr attr{landlock::kAccessRefer | landlock::kAccessResolveUnix, 0, landlock::kScopeAbstractUnixSocket};
  std::string warning;
  int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (fd < 0 && errno == EINVAL) {
    warning = fmt::format("{}: the kernel's Landlock cannot limit connections to them", kPathSocketGap);
    attr.handled_access_fs = 0;
    fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  }
  if (fd < 0) return failf("cannot make the socket scope: {}", os_error(errno));
  if (attr.handled_access_fs != 0) {
    // A path gone meanwhile has nothing to allow.
    (void)landlock::allow_beneath(fd, "/", landlock::kAccessRefer);
    for (const auto& path : sockets) (void)landlock::allow_beneath(fd, path.c_str(), landlock::kAccessResolveUnix);
  }
  long r = ::syscall(SYS_landlock_restrict_self, fd, 0);
  int e = errno;
  ::close(fd);
  if (r != 0) return failf("cannot enter the socket scope: {}", os_error(e));
  return warning;
}

// Loads `program` as libseccomp's seccomp_load does (no_new_privs first; a listener asked for when
// the filter hands calls up), returning the listener, or -1 without one.
Result<int> load_program(std::span<const sock_filter> program, bool notify) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failf("cannot set no_new_privs: {}", os_error(errno));
  sock_fprog fprog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
  long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, notify ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0, &fprog);
  if (rc < 0 && errno == ENOSYS && !notify) rc = ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog);
  if (rc < 0) return failf("cannot load the system-call filter: {}", os_error(errno));
  return notify ? static_cast<int>(rc) : -1;
}

// The filter of `choice`: the one the build wrote for this architecture, else built now.
Result<int> install_filter(const FilterChoice& choice) {
  if (kBuiltFiltersArch == ::seccomp_arch_native()) return load_program(built_filter(choice), choice.notify);
  auto filter = build_filter(choice);
  if (!filter) return std::unexpected(filter.error());
  if (int rc = ::seccomp_load(filter->get()); rc != 0) return failf("cannot load the system-call filter: {}", os_error(-rc));
  return choice.notify ? ::seccomp_notify_fd(filter->get()) : -1;
}

constexpr std::string_view kSecondNamesGap =
    "files with another name outside the roots, git's object files, and a held file once the host replaces it, stay "
    "writable: the kernel gives no user notification";
constexpr std::string_view kHiddenFilesGap =
    "; a hidden file that the host replaces during the run is readable to it: the same";

constexpr std::string_view kSocketAddressGap =
    "a path socket bound through a folder tells only its last name as its address: the kernel has no Landlock";

// The filter with a listener where the kernel and libseccomp give one (not where a filter of an
// outer sandbox already has a listener), else the filter that refuses set-group-id everywhere
// and the gap it leaves said.
Result<int> install_filter(bool guard_writes, bool guard_reads, bool undumpable_read, std::string& gap) {
  if (::seccomp_api_get() >= 5) {
    if (auto listener = install_filter({true, guard_writes, guard_writes && guard_reads, undumpable_read});
        listener && *listener >= 0) {
      if (guard_writes && !binds_beneath()) gap = kSocketAddressGap;
      return listener;
    }
  }
  if (guard_writes) gap = kSecondNamesGap;
  if (guard_writes && guard_reads) gap += kHiddenFilesGap;
  return install_filter({false, false, false, undumpable_read});
}

bool write_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

constexpr std::string_view kCapGroupStem = "pk-sandbox-";

}  // namespace

bool keeper_lives(std::string_view pid) {
  int value = 0;
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  if (ec != std::errc() || end != pid.data() + pid.size() || value <= 0 || value == ::getpid()) return false;
  return ::kill(value, 0) == 0 || errno == EPERM;
}

CapGroup join_process_cap_group(const std::string& mountinfo) {
  CapGroup none;
  std::string parent = own_pids_cgroup(mountinfo);
  if (parent.empty()) return none;
  CapGroup made;
  made.name = std::string(kCapGroupStem) + std::to_string(::getpid());
  made.path = parent + "/" + made.name;
  made.parent = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (made.parent < 0) return none;
  // A leftover of a killed keeper that had this process's number goes first.
  if (::mkdirat(made.parent, made.name.c_str(), 0755) != 0 &&
      (errno != EEXIST || ::unlinkat(made.parent, made.name.c_str(), AT_REMOVEDIR) != 0 ||
       ::mkdirat(made.parent, made.name.c_str(), 0755) != 0)) {
    ::close(made.parent);
    return none;
  }
  made.parent_procs = ::openat(made.parent, "cgroup.procs", O_WRONLY | O_CLOEXEC);
  if (made.parent_procs < 0 || !write_file(made.path + "/pids.max", std::to_string(kProcessCap)) ||
      !write_file(made.path + "/cgroup.procs", std::to_string(::getpid()))) {
    (void)::unlinkat(made.parent, made.name.c_str(), AT_REMOVEDIR);
    close_cap_group(made);
    return none;
  }
  return made;
}

void sweep_stale_cap_groups(const CapGroup& group) {
  if (group.parent < 0) return;
  int listed = ::dup(group.parent);
  DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (!d) {
    if (listed >= 0) ::close(listed);
    return;
  }
  ::rewinddir(d);
  // Groups of runs whose keeper was killed before it could remove them: empty ones go now (one
  // in use refuses, EBUSY). A group whose keeper lives is left alone, however empty: it is made
  // empty and joined only after, and removing it in between would leave that run uncapped.
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kCapGroupStem) || name == group.name) continue;
    if (keeper_lives(name.substr(kCapGroupStem.size()))) continue;
    (void)::unlinkat(group.parent, e->d_name, AT_REMOVEDIR);
  }
  ::closedir(d);
}

void leave_process_cap_group(const CapGroup& group) {
  if (group.parent < 0) return;
  const std::string pid = std::to_string(::getpid());
  (void)!::write(group.parent_procs, pid.data(), pid.size());
  (void)::unlinkat(group.parent, group.name.c_str(), AT_REMOVEDIR);
}

void close_cap_group(const CapGroup& group) {
  for (int fd : {group.parent, group.parent_procs})
    if (fd >= 0) ::close(fd);
}

Status limit_processes() {
  rlimit cap{static_cast<rlim_t>(kProcessCap), static_cast<rlim_t>(kProcessCap)};
  rlimit now{};
  if (::getrlimit(RLIMIT_NPROC, &now) == 0 && now.rlim_max < cap.rlim_max) cap = {now.rlim_max, now.rlim_max};
  if (::setrlimit(RLIMIT_NPROC, &cap) != 0) return failf("cannot cap the processes: {}", os_error(errno));
  return {};
}

Status join_own_keyring() {
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS)
    return failf("cannot make a keyring of its own: {}", os_error(errno));
  return {};
}

Result<Confined> confine_program(const std::optional<std::vector<std::string>>& sockets, bool guard_writes,
                                 bool guard_reads, bool undumpable_read) {
  if (::setsid() < 0) return failf("cannot start a session of its own: {}", os_error(errno));
  auto warning = sockets ? scope_sockets(*sockets) : Result<std::string>(std::string());
  if (!warning) return std::unexpected(warning.error());
  std::string gap;
  auto listener = install_filter(guard_writes, guard_reads, undumpable_read, gap);
  if (!listener) return std::unexpected(listener.error());
  if (!gap.empty()) *warning += (warning->empty() ? "" : "; ") + gap;
  return Confined{std::move(*warning), *listener};
}

}  // namespace pellakin::sandbox_exec
