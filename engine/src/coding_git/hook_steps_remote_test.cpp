#include "engine/src/coding_git/hook_steps_remote.hpp"

#include <gtest/gtest.h>

namespace pellakin::coding_git {
namespace {

// What a hook's git reads as the remote: its branches, as refs/heads, sorted by name; the
// remote's HEAD as its default branch; nothing of another remote's.
TEST(HookRemote, ServesTheRemotesBranchesAsItsOwn) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  const std::string tracking = b + " refs/remotes/origin/topic\n" + a + " refs/remotes/origin/HEAD\n" + a +
                               " refs/remotes/origin/main\n" + c + " refs/remotes/originals/main\n";
  auto [packed, head] = served_refs(tracking, "origin", "refs/remotes/origin/topic");
  EXPECT_EQ(packed, "# pack-refs with: sorted \n" + a + " refs/heads/main\n" + b + " refs/heads/topic\n");
  EXPECT_EQ(head, "ref: refs/heads/topic\n");
  EXPECT_EQ(served_refs(tracking, "origin", "").second, "ref: refs/heads/main\n");
}

// Every spelling of the remote's address leads to the served folder, each once.
TEST(HookRemote, EveryAddressOfTheRemoteLeadsThere) {
  const HookEnv env = served_remote_env("/run/pk/hook-remote-1", {"https://h/x.git", "git@h:x.git", "https://h/x.git"});
  const HookEnv want = {{"GIT_CONFIG_KEY_0", "url./run/pk/hook-remote-1.insteadOf"},
                        {"GIT_CONFIG_VALUE_0", "https://h/x.git"},
                        {"GIT_CONFIG_KEY_1", "url./run/pk/hook-remote-1.insteadOf"},
                        {"GIT_CONFIG_VALUE_1", "git@h:x.git"},
                        {"GIT_CONFIG_COUNT", "2"}};
  EXPECT_EQ(env, want);
}

}  // namespace
}  // namespace pellakin::coding_git
