#include "base/process/program_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/process/process.hpp"

namespace pellakin::process {
namespace {

// The limit is the kernel's own: a value at it starts the program, one byte more does not.
TEST(ProgramText, TheLimitIsWhereExecRefuses) {
  auto starts = [](const Command& c) {
    auto child = c.spawn();
    return child && child->wait();
  };
  const std::string longest(max_argument_bytes, 'x');
  Command at("/bin/true");
  at.arg(longest);
  EXPECT_TRUE(starts(at));
  Command over("/bin/true");
  over.arg(longest + "x");
  EXPECT_FALSE(starts(over));
  Command env_at("/bin/true");
  env_at.env("A", std::string(max_argument_bytes - 2, 'x'));
  EXPECT_TRUE(starts(env_at));
  Command env_over("/bin/true");
  env_over.env("A", std::string(max_argument_bytes - 1, 'x'));
  EXPECT_FALSE(starts(env_over));
}

TEST(ProgramText, RefusalsNameTheField) {
  const std::string longest(max_argument_bytes, 'x');
  EXPECT_TRUE(check_argument_text("model", longest));
  EXPECT_EQ(check_argument_text("model", longest + "x").error(),
            "model is longer than one program argument can be (at most 131071 bytes)");
  EXPECT_EQ(check_argument_text("persona", std::string("be\0nice", 7)).error(),
            "persona must not contain a NUL character");
  EXPECT_TRUE(check_environment_text("env A", "A", std::string(max_argument_bytes - 2, 'x')));
  EXPECT_FALSE(check_environment_text("env A", "A", std::string(max_argument_bytes - 1, 'x')));
  EXPECT_EQ(argument_problem("claude-sonnet"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::process
