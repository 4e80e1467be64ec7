#include "engine/testing/remote_server.hpp"

#include "base/rt/runtime.hpp"

namespace pellakin::testing {

RemoteTestServer::RemoteTestServer(TestEngine& engine, remote::ServerLimits limits,
                                   std::optional<std::filesystem::path> web_root, std::string_view listen) {
  auto address = boost::asio::ip::make_address(std::string(listen));
  server = remote::make_remote_server(engine.core(), engine.hub(), address, std::move(web_root), limits);
  boost::asio::ip::tcp::acceptor acceptor(rt::executor(), boost::asio::ip::tcp::endpoint(address, 0));
  port = acceptor.local_endpoint().port();
  rt::spawn(remote::remote_accept_loop(std::move(acceptor), server));
}

RemoteTestServer::~RemoteTestServer() { server->shutdown->fire(); }

}  // namespace pellakin::testing
