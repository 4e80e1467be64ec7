#include "engine/src/sandbox/exec/system_call_filter.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/src/sandbox/exec/confine.hpp"
#include "engine/src/sandbox/exec/metadata_calls.hpp"

namespace pellakin::sandbox_exec {

namespace {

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

}  // namespace

std::size_t choice_number(const FilterChoice& c) {
  return (c.notify ? 1 : 0) | (c.guard_writes ? 2 : 0) | (c.guard_reads ? 4 : 0) | (c.undumpable_read ? 8 : 0);
}

FilterChoice choice_of_number(std::size_t n) { return {(n & 1) != 0, (n & 2) != 0, (n & 4) != 0, (n & 8) != 0}; }

// Set-group-id changes of a mode are handed to the listener when `notify` is set, and with them
// the writes that could reach a file's other names (second_names.hpp) when `guard_writes` is, and
// the opens that may read and the links when `guard_reads` is too.
Result<BuiltFilter> build_filter(const FilterChoice& choice) {
  const auto [notify, guard_writes, guard_reads, undumpable_read] = choice;
  BuiltFilter filter(::seccomp_init(SCMP_ACT_ALLOW));
  scmp_filter_ctx ctx = filter.get();
  if (!ctx) return failf("cannot make the system-call filter");
  auto add = [&](uint32_t action, int nr, unsigned count, const scmp_arg_cmp* args) -> Status {
    int rc = ::seccomp_rule_add_array(ctx, action, nr, count, args);
    // A call this architecture does not have cannot be made either.
    if (rc == 0 || rc == -EDOM || (nr < 0 && rc == -EFAULT)) return {};
    return failf("cannot add to the system-call filter: {}", std::strerror(-rc));
  };
  const uint32_t refused = SCMP_ACT_ERRNO(EPERM);
  const uint32_t absent = SCMP_ACT_ERRNO(ENOSYS);
  // Set-user-id and set-group-id bits, by every call that sets a mode: the program's files
  // belong to its user outside too, root included. A call that changes the mode of what exists
  // may set set-group-id on a folder: the supervisor decides those, and refuses the rest where
  // the run can be told (the conditions do not overlap, so no precedence between actions is
  // relied on). Making a file with either bit stays refused.
  const ModeArg changes[] = {{SCMP_SYS(chmod), 1}, {SCMP_SYS(fchmod), 1}, {SCMP_SYS(fchmodat), 2}, {kFchmodat2, 2}};
  const ModeArg makes[] = {{SCMP_SYS(open), 2}, {SCMP_SYS(openat), 3}, {SCMP_SYS(creat), 1},
                           {SCMP_SYS(mknod), 1}, {SCMP_SYS(mknodat), 2}};
  const scmp_datum_t both = S_ISUID | S_ISGID;
  for (const auto& m : changes) {
    scmp_arg_cmp uid{m.arg, SCMP_CMP_MASKED_EQ, S_ISUID, S_ISUID};
    if (auto r = add(notify ? SCMP_ACT_NOTIFY : refused, m.syscall, 1, &uid); !r) return std::unexpected(r.error());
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
    // name too), a symbolic link, a folder (mkdir takes no set-id bit from its mode), a path
    // socket's name (bind: the filter cannot see the family), a FIFO or device node that sets
    // neither set-id bit. And listen, which takes a port for a socket not bound yet.
    for (int nr : {SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(mkdir),
                   SCMP_SYS(mkdirat), SCMP_SYS(bind), SCMP_SYS(listen)}) {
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
    for (unsigned long request : kSetInodeVersionRequests) {
      scmp_arg_cmp cmp{1, SCMP_CMP_MASKED_EQ, 0xffffffffu, request};
      if (auto r = add(refused, SCMP_SYS(ioctl), 1, &cmp); !r) return std::unexpected(r.error());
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
  if (notify) {
    // A namespace asked for without a user namespace of the caller's own (own_namespaces.hpp);
    // clone's low byte is its exit signal, not a flag.
    for (int nr : {SCMP_SYS(unshare), SCMP_SYS(clone)}) {
      for (scmp_datum_t flag : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWPID, CLONE_NEWNET,
                                nr == SCMP_SYS(unshare) ? CLONE_NEWTIME : 0}) {
        if (flag == 0) continue;
        scmp_arg_cmp cmp{0, SCMP_CMP_MASKED_EQ, flag | CLONE_NEWUSER, flag};
        if (auto r = add(SCMP_ACT_NOTIFY, nr, 1, &cmp); !r) return std::unexpected(r.error());
      }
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
  return filter;
}

Result<std::vector<sock_filter>> filter_program(const FilterChoice& choice) {
  auto filter = build_filter(choice);
  if (!filter) return std::unexpected(filter.error());
  // libseccomp writes the program only to a descriptor.
  int fd = ::memfd_create("pk-filter", MFD_CLOEXEC);
  if (fd < 0) return failf("cannot write the system-call filter out: {}", std::strerror(errno));
  std::vector<sock_filter> program;
  int rc = ::seccomp_export_bpf(filter->get(), fd);
  struct stat st {};
  if (rc == 0 && ::fstat(fd, &st) == 0 && st.st_size % sizeof(sock_filter) == 0) {
    program.resize(static_cast<std::size_t>(st.st_size) / sizeof(sock_filter));
    const auto size = static_cast<ssize_t>(st.st_size);
    if (::pread(fd, program.data(), st.st_size, 0) != size) program.clear();
  }
  ::close(fd);
  if (rc != 0) return failf("cannot write the system-call filter out: {}", std::strerror(-rc));
  if (program.empty()) return failf("cannot read the system-call filter back");
  return program;
}

}  // namespace pellakin::sandbox_exec
