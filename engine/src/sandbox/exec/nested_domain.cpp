#include "engine/src/sandbox/exec/nested_domain.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/src/sandbox/exec/keepers.hpp"

namespace pellakin::sandbox_exec {

namespace {

// The kernel's Landlock rights and scope, newer than the system headers.
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kRefer = 1ULL << 13;
constexpr uint64_t kScopeSignal = 1ULL << 1;
// Moves to another folder (REFER) are the first ABI's to refuse unless handled: it stays out.
constexpr long kLeastAbi = 2;
constexpr long kScopeAbi = 6;

struct NestedRuleset {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The domain entered, or the reason it could not be.
std::string enter_domain() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) return why("the kernel has no Landlock");
  if (abi < kLeastAbi) return "the kernel's Landlock cannot allow moves between folders";
  // A domain handles at least one right: block devices, which nothing in the walls may make
  // anyway. Its scope keeps signals inside it, where the kernel has scopes.
  NestedRuleset attr{kMakeBlock | kRefer, 0, abi >= kScopeAbi ? kScopeSignal : 0};
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return why("cannot make the domain");
  const int root = ::open("/", O_PATH | O_CLOEXEC);
  landlock_path_beneath_attr moves{kRefer, root};
  std::string failed;
  if (root < 0 || ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &moves, 0) != 0)
    failed = why("cannot allow moves in the domain");
  else if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    failed = why("cannot keep privileges from being gained");
  else if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
    failed = why("cannot enter the domain");
  if (root >= 0) ::close(root);
  ::close(ruleset);
  return failed;
}

}  // namespace

void run_nested(int argc, char** argv) {
  if (argc < 1) die(2, std::string("no program given (usage: pk-sandbox-exec ") + kNestedOption + " PROGRAM [ARGS...])");
  if (auto failed = enter_domain(); !failed.empty()) die(71, "cannot give the program a domain of its own: " + failed);
  ::execvp(argv[0], argv);
  const int e = errno;
  die(e == ENOENT ? 127 : 126, std::string("cannot run ") + argv[0] + ": " + std::strerror(e));
}

}  // namespace pellakin::sandbox_exec
