#pragma once
// Tests only: an engine whose socket server the test starts, and the socket's path.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/src/ipc/server.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::ipc {

class IpcServerFixture : public ::testing::Test {
 protected:
  // Starts the server; a request line must arrive within `line_timeout`.
  void serve(std::chrono::milliseconds line_timeout) {
    engine_.core()->ipc.line_timeout = line_timeout;
    ASSERT_TRUE(start_ipc_server(engine_.core()));
  }
  std::string path() { return ipc_socket_path(*engine_.core()).string(); }

  testing::TestEngine engine_;
};

}  // namespace pellakin::ipc
