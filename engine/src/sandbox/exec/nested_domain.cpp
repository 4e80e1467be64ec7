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
#include "engine/src/sandbox/exec/landlock_rules.hpp"

namespace pellakin::sandbox_exec {

namespace {

std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The domain entered, or the reason it could not be.
std::string enter_domain() {
  const long abi = landlock::abi();
  if (abi < 0) return why("the kernel has no Landlock");
  // Below it, a domain that handles any file right refuses every move to another folder.
  if (abi < landlock::kReferAbi) return "the kernel's Landlock cannot allow moves between folders";
  // A domain handles at least one right: block devices, which nothing in the walls may make
  // anyway. Its scope keeps signals inside it, where the kernel has scopes.
  landlock::RulesetAttr attr{landlock::kAccessMakeBlock | landlock::kAccessRefer, 0,
                             abi >= landlock::kScopeAbi ? landlock::kScopeSignal : 0};
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return why("cannot make the domain");
  std::string failed;
  if (!landlock::allow_beneath(ruleset, "/", landlock::kAccessRefer))
    failed = why("cannot allow moves in the domain");
  else if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    failed = why("cannot keep privileges from being gained");
  else if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
    failed = why("cannot enter the domain");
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
