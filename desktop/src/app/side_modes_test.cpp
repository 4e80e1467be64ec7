#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/app/side_modes.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::run_desktop;

TEST(SideModes, McpWinsAndEndsWithItsInput) {
  TempDir dir;
  auto run = run_desktop({"--transcribe", "--mcp", "--data-dir", dir.path().string()},
                         "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n\n{\"method\":\"notifications/initialized\"}\n"
                         "{\"id\":8,\"method\":\"nope\"}\nnot json\n");
  EXPECT_EQ(run.status.code, 0);
  EXPECT_EQ(run.out,
            "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":8,\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
}

}  // namespace
}  // namespace pellakin::desktop
