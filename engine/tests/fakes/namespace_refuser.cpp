// Stands in for a kernel that refuses some namespaces (user namespaces switched off, a limit of
// zero), or has no Landlock: a seccomp filter makes every unshare() that asks for one of them fail
// with EPERM, with "landlock" every landlock_create_ruleset() with ENOSYS, and with "listmount"
// every listmount() with ENOSYS (a kernel before 6.8), with "listener" every seccomp() that asks
// for a listener with EBUSY (as where an outer sandbox's filter has one), then the program runs
// under it.
//
//   pk_namespace_refuser user|mount|pid|landlock|listmount|listener[,...] PROGRAM [ARGS...]
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef SYS_listmount
#define SYS_listmount 458
#endif

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pk_namespace_refuser user|mount|pid|landlock|listmount|listener[,...] PROGRAM [ARGS...]\n");
    return 2;
  }
  unsigned flags = 0;
  bool landlock = false;
  bool listmount = false;
  bool listener = false;
  std::string names = argv[1];
  for (std::size_t begin = 0; begin <= names.size();) {
    auto comma = names.find(',', begin);
    std::string name = names.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    if (name == "user") flags |= CLONE_NEWUSER;
    else if (name == "mount") flags |= CLONE_NEWNS;
    else if (name == "pid") flags |= CLONE_NEWPID;
    else if (name == "landlock") landlock = true;
    else if (name == "listmount") listmount = true;
    else if (name == "listener") listener = true;
    else {
      std::fprintf(stderr, "pk_namespace_refuser: unknown namespace %s\n", name.c_str());
      return 2;
    }
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, landlock ? SECCOMP_RET_ERRNO | ENOSYS : SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_listmount, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, listmount ? SECCOMP_RET_ERRNO | ENOSYS : SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, listener ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0u, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EBUSY),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "pk_namespace_refuser: cannot install the filter: %s\n", std::strerror(errno));
    return 2;
  }
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "pk_namespace_refuser: %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
