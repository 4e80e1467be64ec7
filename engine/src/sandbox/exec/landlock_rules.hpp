#pragma once
// The kernel's Landlock calls as the sandbox program uses them: the rights, scopes and ruleset
// attribute newer than the system headers, the ABI the kernel has, and a rule beneath a path.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace pellakin::sandbox_exec::landlock {

inline constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr uint64_t kScopeSignal = 1ULL << 1;
inline constexpr uint64_t kAccessReadFile = 1ULL << 2;
inline constexpr uint64_t kAccessMakeBlock = 1ULL << 11;
inline constexpr uint64_t kAccessRefer = 1ULL << 13;
inline constexpr uint64_t kAccessResolveUnix = 1ULL << 16;  // connecting to a path socket
// The first ABI with moves to another folder (REFER) to allow, and the first with scopes.
inline constexpr long kReferAbi = 2;
inline constexpr long kScopeAbi = 6;

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// The kernel's Landlock ABI, or below 0 (errno set) where it has none.
inline long abi() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION); }

// Lets the ruleset do `access` beneath `path`; false where the path cannot be opened (gone
// meanwhile) or the kernel refuses the rule.
inline bool allow_beneath(int ruleset, const char* path, uint64_t access) {
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  landlock_path_beneath_attr rule{access, fd};
  const bool added = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  ::close(fd);
  return added;
}

}  // namespace pellakin::sandbox_exec::landlock
