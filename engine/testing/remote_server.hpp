#pragma once
// Tests only: the remote web server of a test engine, on 127.0.0.1 (a free port), stopped when
// this goes. Drive it with testing::HttpClient.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/src/remote/server.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::testing {

class RemoteTestServer {
 public:
  explicit RemoteTestServer(TestEngine& engine, remote::ServerLimits limits = {},
                            std::optional<std::filesystem::path> web_root = {}, std::string_view listen = "127.0.0.1");
  ~RemoteTestServer();
  RemoteTestServer(const RemoteTestServer&) = delete;
  RemoteTestServer& operator=(const RemoteTestServer&) = delete;

  std::shared_ptr<remote::RemoteServer> server;
  uint16_t port = 0;
};

}  // namespace pellakin::testing
