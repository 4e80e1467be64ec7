#include "engine/src/rt/child_env.hpp"

#include <gtest/gtest.h>

namespace pellakin::rt {

TEST(ChildEnv, ScrubRemovesSecretsAndServiceVariables) {
  process::Command c("/usr/bin/env");
  c.env_clear();
  for (const char* name : {"GH_TOKEN", "BW_SESSION", "OP_SESSION_acct", "OP_SESSION_", "CORVESSA_", "CORVESSA_URL",
                           "PELLAKIN_CONNECTOR_", "PELLAKIN_CONNECTOR_ALLOW_FULL", "PELLAKIN_MASTER_KEY",
                           "MallocLargeCache", "OP_SESSION", "PELLAKIN_DATA_DIR", "HOME"}) {
    c.env(name, "v");
  }
  scrub_child_env(c);
  c.env("GH_TOKEN", "caller");  // set after the scrub: passed
  set_no_telemetry_env(c);
  auto out = process::run(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out,
            "CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY=1\nDISABLE_ERROR_REPORTING=1\nDISABLE_TELEMETRY=1\nDO_NOT_TRACK=1\n"
            "GH_TOKEN=caller\nHOME=v\nOP_SESSION=v\nPELLAKIN_DATA_DIR=v\n");
}

TEST(ChildEnv, StripKeepsTokensForTrustedTools) {
  process::Command c("/usr/bin/env");
  c.env_clear().env("GH_TOKEN", "t").env("CORVESSA_RUNNER_TOKEN", "x").env("DO_NOT_TRACK", "0");
  strip_service_env(c);
  set_no_telemetry_env(c);
  EXPECT_EQ(c.env_value("GH_TOKEN"), "t");
  EXPECT_FALSE(c.env_value("CORVESSA_RUNNER_TOKEN"));
  EXPECT_EQ(c.env_value("DO_NOT_TRACK"), "1");
}

}  // namespace pellakin::rt
