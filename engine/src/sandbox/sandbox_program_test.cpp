#include "engine/src/sandbox/sandbox_program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pellakin::sandbox {
namespace {

#ifndef __APPLE__
// The engine finds its sandbox program beside its own executable (searched again here: the
// process keeps the first search's answer, which another test may have made already).
TEST(SandboxProgramPath, IsTheProgramBesideTheEngine) {
  std::string folder = std::string(PK_SANDBOX_EXEC).substr(0, std::string(PK_SANDBOX_EXEC).rfind('/'));
  ::setenv("PELLAKIN_TEST_EXE_PATH", (folder + "/pellakin").c_str(), 1);
  EXPECT_EQ(find_sandbox_program(), std::string(PK_SANDBOX_EXEC));
  ::unsetenv("PELLAKIN_TEST_EXE_PATH");
}
#endif

}  // namespace
}  // namespace pellakin::sandbox
