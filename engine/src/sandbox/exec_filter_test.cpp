// The system-call filters pk-sandbox-exec loads as the build wrote them are the ones libseccomp
// builds from the rules now, instruction for instruction, for every choice: so they refuse, and
// hand up to the first process, the same calls.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/src/sandbox/exec/built_filters.hpp"
#include "engine/src/sandbox/exec/system_call_filter.hpp"

namespace pellakin::sandbox_exec {
namespace {

bool same_program(std::span<const sock_filter> a, const std::vector<sock_filter>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size() * sizeof(sock_filter)) == 0;
}

TEST(BuiltSystemCallFilters, AreTheFiltersLibseccompBuildsNowForEveryChoice) {
  ASSERT_EQ(kBuiltFiltersArch, ::seccomp_arch_native());
  for (std::size_t n = 0; n < kFilterChoices; ++n) {
    const FilterChoice choice = choice_of_number(n);
    ASSERT_EQ(choice_number(choice), n);
    auto now = filter_program(choice);
    ASSERT_TRUE(now) << now.error();
    EXPECT_TRUE(same_program(built_filter(choice), *now))
        << "choice " << n << ": built " << built_filter(choice).size() << " instructions, now " << now->size();
  }
}

TEST(BuiltSystemCallFilters, DifferWhereTheChoiceChangesTheRules) {
  // The guards' rules exist only with a listener; each of them lengthens the filter.
  const auto plain = built_filter({});
  const auto listener = built_filter({.notify = true});
  const auto writes = built_filter({.notify = true, .guard_writes = true});
  const auto reads = built_filter({.notify = true, .guard_writes = true, .guard_reads = true});
  EXPECT_LT(plain.size(), writes.size());
  EXPECT_LT(writes.size(), reads.size());
  EXPECT_NE(plain.data(), listener.data());
  EXPECT_NE(writes.data(), built_filter({.notify = true, .guard_writes = true, .undumpable_read = true}).data());
  // Without a listener the guards' choices change nothing.
  EXPECT_EQ(plain.data(), built_filter({.guard_writes = true, .guard_reads = true}).data());
}

}  // namespace
}  // namespace pellakin::sandbox_exec
