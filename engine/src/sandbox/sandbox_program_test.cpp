#include "engine/src/sandbox/sandbox_program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pellakin::sandbox {
namespace {

#ifndef __APPLE__
// The engine finds its sandbox program beside its own executable.
TEST(SandboxProgramPath, IsTheProgramBesideTheEngine) {
  std::string folder = std::string(PK_SANDBOX_EXEC).substr(0, std::string(PK_SANDBOX_EXEC).rfind('/'));
  ::setenv("PELLAKIN_TEST_EXE_PATH", (folder + "/pellakin").c_str(), 1);
  EXPECT_EQ(sandbox_program_path(), std::string(PK_SANDBOX_EXEC));
  ::unsetenv("PELLAKIN_TEST_EXE_PATH");
}
#endif

}  // namespace
}  // namespace pellakin::sandbox
