#include "engine/src/sandbox/run_output.hpp"

#include <gtest/gtest.h>


namespace pellakin::sandbox {
namespace {

TEST(RunOutput, FingerprintsIgnoreNumbersButNothingElse) {
  EXPECT_EQ(output_fingerprint("ok in 12 ms, 3 failed"), output_fingerprint("ok in 987 ms, 4 failed"));
  EXPECT_NE(output_fingerprint("ok in 12 ms"), output_fingerprint("ok in 12 s"));
  EXPECT_EQ(output_fingerprint("2024"), output_fingerprint("#"));
  EXPECT_NE(output_fingerprint(""), output_fingerprint("#"));
  EXPECT_NE(output_fingerprint("\xd9\xa1\xd9\xa2"), output_fingerprint("#"));  // Arabic-Indic digits stay
  EXPECT_NE(output_fingerprint("1 2"), output_fingerprint("12"));
}

}  // namespace
}  // namespace pellakin::sandbox
