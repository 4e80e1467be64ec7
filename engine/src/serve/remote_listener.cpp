#include "engine/src/serve/remote_listener.hpp"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>

#include "base/process/self.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/remote/server.hpp"

namespace pellakin::serve {
namespace asio = boost::asio;
namespace {

std::optional<std::filesystem::path> qualifying(const std::filesystem::path& candidate) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(candidate / "index.html", ec)) return std::nullopt;
  auto resolved = std::filesystem::canonical(candidate, ec);
  if (ec) return std::nullopt;
  return resolved;
}

std::string address_text(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace

Result<std::optional<std::filesystem::path>> find_web_root(const std::optional<std::string>& dist) {
  if (dist) {
    if (auto root = qualifying(*dist)) return root;
    return fail("--dist must be a folder with an index.html");
  }
  std::vector<std::filesystem::path> candidates;
  if (const char* env = std::getenv("PELLAKIN_DIST"); env && *env) candidates.emplace_back(env);
  if (auto exe = process::current_exe()) candidates.push_back(std::filesystem::path(*exe).parent_path() / "dist");
  for (const auto& c : candidates) {
    if (auto root = qualifying(c)) return root;
  }
  return std::optional<std::filesystem::path>();
}

rt::Task<Result<std::string>> start_remote_listener(const ServeOptions& options, core::CorePtr core,
                                                   std::shared_ptr<core::EventHub> hub, rt::StopSignalPtr stop,
                                                   std::shared_ptr<automation::AutomationServerState> listeners,
                                                   std::function<bool()> trust_forwarded) {
  auto web_root = find_web_root(options.dist);
  if (!web_root) co_return std::unexpected(web_root.error());

  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.bind, ec);
  if (ec) co_return failf("could not listen on {}:{}: {}", options.bind, options.port, ec.message());
  asio::ip::tcp::endpoint endpoint(address, options.port);
  asio::ip::tcp::acceptor acceptor(rt::executor());
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // An IPv6 address in brackets: "::1:47821" would read as one address.
  const std::string where = address_text(endpoint);
  // The second line says what to do: a newcomer's usual case is a second engine.
  if (ec == boost::asio::error::address_in_use)
    co_return failf("could not listen on {}: the port is already in use\nAnother program listens there (an engine "
                    "on another data folder?): stop it, or start with --port N (--port 0 picks a free one).",
                    where);
  if (ec == boost::system::errc::address_not_available)
    co_return failf("could not listen on {}: no network interface of this machine has that address\nName one it "
                    "has with --bind ADDR (`ip -brief address` lists them), or leave --bind out for 127.0.0.1.",
                    where);
  // Refused to root, a low port means a right taken from it (a container's dropped capability);
  // a port of 1024 or more, some other rule: "for root only" would mislead either.
  if (ec == boost::asio::error::access_denied && options.port < 1024 && ::geteuid() != 0)
    co_return failf("could not listen on {}: this user may not listen on that port\nPorts below 1024 are for "
                    "root only: start with --port N of 1024 or more (--port 0 picks a free one).",
                    where);
  if (ec) co_return failf("could not listen on {}: {}", where, ec.message());
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return fail(ec.message());

  std::string listen = address_text(local);
  co_await rt::run_blocking([&core, &listen] {
    core->with_db([&](sqlite::Database& db) {
      // The same address as last time (a fixed port) is already there: no commit before the banner.
      auto stored = db::read_setting(db, "remote.listen");
      if (!stored || *stored != listen) (void)db::put_setting(db, "remote.listen", listen);
    });
  });

  auto server = remote::make_remote_server(core, hub, address, *web_root);
  server->listeners = std::move(listeners);
  server->trust_forwarded = std::move(trust_forwarded);
  stop->on_set([server] { server->shutdown->fire(); });
  rt::spawn(remote::remote_accept_loop(std::move(acceptor), server));

  std::string app = *web_root ? "web app " + (*web_root)->string() : "no web app";
  co_return fmt::format("http://{} ({})", listen, app);
}

}  // namespace pellakin::serve
