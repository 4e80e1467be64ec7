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

#include <dirent.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/src/sandbox/exec/landlock_rules.hpp"
#include "engine/src/sandbox/exec/metadata_calls.hpp"
#include "engine/src/sandbox/exec/pids_cgroup.hpp"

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

struct ModeArg {
  int syscall;
  unsigned arg;  // the argument that holds the mode
};

// An open's flags that it matches: (flags & mask) == value.
struct FlagsMatch {
  scmp_datum_t mask, value;
};

// The opens that may write what exists, in as few matches as the flags allow (each one more
// rule, on every open, in the filter the kernel runs): writing or truncating, unless they make a
// new file (O_CREAT with O_EXCL, or an unnamed one) or only name the file (O_PATH).
std::vector<FlagsMatch> open_flags_that_may_write() {
  constexpr scmp_datum_t naming_only = (O_TMPFILE & ~O_DIRECTORY) | O_PATH;
  // Not making a new file: no O_CREAT (O_EXCL then means nothing), or O_CREAT without O_EXCL.
  constexpr FlagsMatch existing[] = {{O_CREAT, 0}, {O_CREAT | O_EXCL, O_CREAT}};
  // Write access (O_WRONLY, and the access mode 3, which asks for the right to write too), read
  // and write, or a truncating open for reading.
  constexpr FlagsMatch writing[] = {{O_WRONLY, O_WRONLY}, {O_ACCMODE, O_RDWR}, {O_ACCMODE | O_TRUNC, O_TRUNC}};
  std::vector<FlagsMatch> out;
  for (const auto& e : existing)
    for (const auto& w : writing) out.push_back({naming_only | e.mask | w.mask, e.value | w.value});
  return out;
}

// The opens that the write matches leave, but for those that can only open a folder (O_DIRECTORY)
// or make an unnamed file: reading, and naming only (O_PATH, whatever else it asks).
std::vector<FlagsMatch> open_flags_that_may_read() {
  constexpr scmp_datum_t unnamed_or_folder = (O_TMPFILE & ~O_DIRECTORY) | O_DIRECTORY;
  return {{unnamed_or_folder | O_PATH | O_ACCMODE | O_TRUNC, 0}, {unnamed_or_folder | O_PATH, O_PATH}};
}

// The filter, with set-group-id changes of a mode handed to the listener when `notify` is set, and
// with them the writes that could reach a file's other names (second_names.hpp) when
// `guard_writes` is, and the opens that may read and the links when `guard_reads` is too. Returns
// the listener, or -1 without one.
Result<int> install_filter(bool notify, bool guard_writes, bool guard_reads, bool undumpable_read) {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return failf("cannot make the system-call filter");
  struct Free {
    scmp_filter_ctx c;
    ~Free() { ::seccomp_release(c); }
  } owner{ctx};
  auto add = [&](uint32_t action, int nr, unsigned count, const scmp_arg_cmp* args) -> Status {
    int rc = ::seccomp_rule_add_array(ctx, action, nr, count, args);
    // A call this architecture does not have cannot be made either.
    if (rc == 0 || rc == -EDOM || (nr < 0 && rc == -EFAULT)) return {};
    return failf("cannot add to the system-call filter: {}", os_error(-rc));
  };
  const uint32_t refused = SCMP_ACT_ERRNO(EPERM);
  const uint32_t absent = SCMP_ACT_ERRNO(ENOSYS);
  // Set-user-id and set-group-id bits, by every call that sets a mode: the program's files
  // belong to its user outside too, root included. A call that changes the mode of what exists
  // may set set-group-id on a folder: the supervisor decides those (the conditions do not
  // overlap, so no precedence between actions is relied on). Making a file with either bit
  // stays refused.
  const ModeArg changes[] = {{SCMP_SYS(chmod), 1}, {SCMP_SYS(fchmod), 1}, {SCMP_SYS(fchmodat), 2}, {kFchmodat2, 2}};
  const ModeArg makes[] = {{SCMP_SYS(open), 2}, {SCMP_SYS(openat), 3}, {SCMP_SYS(creat), 1},
                           {SCMP_SYS(mknod), 1}, {SCMP_SYS(mknodat), 2}};
  const scmp_datum_t both = S_ISUID | S_ISGID;
  for (const auto& m : changes) {
    scmp_arg_cmp uid{m.arg, SCMP_CMP_MASKED_EQ, S_ISUID, S_ISUID};
    if (auto r = add(refused, m.syscall, 1, &uid); !r) return std::unexpected(r.error());
    scmp_arg_cmp gid{m.arg, SCMP_CMP_MASKED_EQ, both, S_ISGID};
    if (auto r = add(notify ? SCMP_ACT_NOTIFY : refused, m.syscall, 1, &gid); !r) return std::unexpected(r.error());
  }
  for (const auto& m : makes) {
    for (scmp_datum_t bit : {scmp_datum_t{S_ISUID}, scmp_datum_t{S_ISGID}}) {
      scmp_arg_cmp cmp{m.arg, SCMP_CMP_MASKED_EQ, bit, bit};
      if (auto r = add(refused, m.syscall, 1, &cmp); !r) return std::unexpected(r.error());
    }
  }
  if (notify && guard_writes) {
    // Opens that may write what exists, with a mode that sets neither bit (those stay refused
    // above: the conditions do not overlap), then every truncate, unlink, rmdir and rename by path, and
    // every mode change that sets neither bit.
    const ModeArg opens[] = {{SCMP_SYS(open), 2}, {SCMP_SYS(openat), 3}};
    std::vector<FlagsMatch> handed = open_flags_that_may_write();
    // And every open that may make a named file, O_EXCL's too: where the host removed a held
    // name its mount went with the file, and only the name still holds it.
    handed.push_back({(O_TMPFILE & ~O_DIRECTORY) | O_PATH | O_CREAT, O_CREAT});
    if (guard_reads) {
      const auto reading = open_flags_that_may_read();
      handed.insert(handed.end(), reading.begin(), reading.end());
    }
    for (const auto& m : opens) {
      for (const auto& flags : handed) {
        const scmp_arg_cmp cmp[2] = {{m.arg - 1, SCMP_CMP_MASKED_EQ, flags.mask, flags.value},
                                     {m.arg, SCMP_CMP_MASKED_EQ, both, 0}};
        if (auto r = add(SCMP_ACT_NOTIFY, m.syscall, 2, cmp); !r) return std::unexpected(r.error());
      }
    }
    scmp_arg_cmp plain{1, SCMP_CMP_MASKED_EQ, both, 0};
    if (auto r = add(SCMP_ACT_NOTIFY, SCMP_SYS(creat), 1, &plain); !r) return std::unexpected(r.error());
    // A mode is the file's under every name: changes that set neither bit too.
    for (const auto& m : changes) {
      scmp_arg_cmp none{m.arg, SCMP_CMP_MASKED_EQ, both, 0};
      if (auto r = add(SCMP_ACT_NOTIFY, m.syscall, 1, &none); !r) return std::unexpected(r.error());
    }
    // So is a file's owner (a change to nothing still clears a program's set-id bits and
    // capabilities), its times and its attributes (an ACL is a mode).
    for (int nr : {SCMP_SYS(truncate), SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rmdir), SCMP_SYS(rename), SCMP_SYS(renameat),
                   SCMP_SYS(renameat2), SCMP_SYS(chown), SCMP_SYS(fchown), SCMP_SYS(lchown), SCMP_SYS(fchownat),
                   SCMP_SYS(utime), SCMP_SYS(utimes), SCMP_SYS(futimesat), SCMP_SYS(utimensat), SCMP_SYS(setxattr),
                   SCMP_SYS(lsetxattr), SCMP_SYS(fsetxattr), SCMP_SYS(removexattr), SCMP_SYS(lremovexattr),
                   SCMP_SYS(fremovexattr)}) {
      if (auto r = add(SCMP_ACT_NOTIFY, nr, 0, nullptr); !r) return std::unexpected(r.error());
    }
    // The other calls that make a name, refused on a held one: a link (a hidden file's second
    // name too), a symbolic link, a folder (mkdir takes no set-id bit from its mode), a FIFO or
    // device node that sets neither set-id bit.
    for (int nr : {SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(mkdir),
                   SCMP_SYS(mkdirat)}) {
      if (auto r = add(SCMP_ACT_NOTIFY, nr, 0, nullptr); !r) return std::unexpected(r.error());
    }
    for (const ModeArg& m : {ModeArg{SCMP_SYS(mknod), 1}, ModeArg{SCMP_SYS(mknodat), 2}}) {
      scmp_arg_cmp none{m.arg, SCMP_CMP_MASKED_EQ, both, 0};
      if (auto r = add(SCMP_ACT_NOTIFY, m.syscall, 1, &none); !r) return std::unexpected(r.error());
    }
    // open_tree without a copy names a file as O_PATH does, and so does open_tree_attr, with no
    // look at the hidden names (programs that mount fall back to mount).
    if (guard_reads)
      for (int nr : {SCMP_SYS(open_tree), kOpenTreeAttr})
        if (auto r = add(absent, nr, 0, nullptr); !r) return std::unexpected(r.error());
    // And its inode flags (chattr's ioctls).
    for (unsigned long request : kInodeFlagRequests) {
      scmp_arg_cmp cmp{1, SCMP_CMP_MASKED_EQ, 0xffffffffu, request};
      if (auto r = add(SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1, &cmp); !r) return std::unexpected(r.error());
    }
    // Those calls are answered by reading the caller's memory, which a first process without a
    // capability (a run of root's with no user namespace of its own) cannot do for a process that
    // made itself undumpable (gpg-agent, ssh-agent): there such a process stays dumpable, told it
    // is not, as it would be to every process of its own user outside its walls anyway.
    // The at forms of the attribute calls and the call that sets an inode's flags by path, newer
    // than the system's headers: programs fall back to the older calls and chattr's ioctls.
    for (int nr : {kSetxattrat, kRemovexattrat, kFileSetattr}) {
      if (auto r = add(absent, nr, 0, nullptr); !r) return std::unexpected(r.error());
    }
    if (!undumpable_read) {
      scmp_arg_cmp undumpable[2] = {{0, SCMP_CMP_EQ, PR_SET_DUMPABLE, 0}, {1, SCMP_CMP_EQ, 0, 0}};
      if (auto r = add(SCMP_ACT_ERRNO(0), SCMP_SYS(prctl), 2, undumpable); !r) return std::unexpected(r.error());
    }
  }
  // Calls whose mode or flags a filter cannot see, and the kernel keyrings: programs fall back
  // to the plain calls (or to keeping keys in files) when these look absent.
  for (int nr : {SCMP_SYS(openat2), SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register),
                 SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)}) {
    if (auto r = add(absent, nr, 0, nullptr); !r) return std::unexpected(r.error());
  }
  // Typing into a terminal, and the console's own ioctl that can do the same.
  for (scmp_datum_t request : {scmp_datum_t{TIOCSTI}, scmp_datum_t{TIOCLINUX}}) {
    scmp_arg_cmp cmp{1, SCMP_CMP_MASKED_EQ, 0xffffffffu, request};
    if (auto r = add(refused, SCMP_SYS(ioctl), 1, &cmp); !r) return std::unexpected(r.error());
  }
  if (int rc = ::seccomp_load(ctx); rc != 0) return failf("cannot load the system-call filter: {}", os_error(-rc));
  return notify ? ::seccomp_notify_fd(ctx) : -1;
}

constexpr std::string_view kSecondNamesGap =
    "files with another name outside the roots, git's object files, and a held file once the host replaces it, stay "
    "writable: the kernel gives no user notification";
constexpr std::string_view kHiddenFilesGap =
    "; a hidden file that the host replaces during the run is readable to it: the same";

// The filter with a listener where the kernel and libseccomp give one (not where a filter of an
// outer sandbox already has a listener), else the filter that refuses set-group-id everywhere
// and the gap it leaves said.
Result<int> install_filter(bool guard_writes, bool guard_reads, bool undumpable_read, std::string& gap) {
  if (::seccomp_api_get() >= 5) {
    if (auto listener = install_filter(true, guard_writes, guard_writes && guard_reads, undumpable_read);
        listener && *listener >= 0)
      return listener;
  }
  if (guard_writes) gap = kSecondNamesGap;
  if (guard_writes && guard_reads) gap += kHiddenFilesGap;
  return install_filter(false, false, false, undumpable_read);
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
