#include "engine/src/serve/owner_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "engine/src/core/trace_log.hpp"
#include "engine/src/dispatch/dispatcher.hpp"
#include "engine/src/remote/request_bodies.hpp"
#include "engine/src/remote/rpc_reply.hpp"

namespace pellakin::serve {
namespace asio = boost::asio;

namespace {

constexpr auto owner_io = asio::as_tuple(asio::use_awaitable);

std::string owner_error_line(std::string text) { return remote::rpc_reply_body(fail(std::move(text))); }

// Requests in order until the peer ends its side; a line over the limit is answered and ends
// the connection, as nothing after it can be read as a request.
rt::Task<void> serve_owner(dispatch::CommandContext ctx, std::shared_ptr<ipc::LocalSocket> socket) {
  std::string buffer;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer, max_owner_line_bytes + 1),
                                                   '\n', owner_io);
    bool too_long = ec == asio::error::not_found;
    if (ec && !too_long && !(ec == asio::error::eof && !buffer.empty())) break;
    std::string reply;
    if (too_long) {
      reply = owner_error_line("The request is too large");
    } else {
      std::size_t take = ec ? buffer.size() : n;
      std::string line = buffer.substr(0, take);
      buffer.erase(0, take);
      auto answering = answer_owner_line(ctx, std::move(line));
      reply = co_await std::move(answering);
    }
    reply.push_back('\n');
    auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(reply), owner_io);
    (void)written;
    if (write_ec || too_long || ec) break;
  }
  boost::system::error_code ignored;
  socket->shutdown(ipc::LocalSocket::shutdown_send, ignored);
}

}  // namespace

std::filesystem::path owner_socket_path(const std::filesystem::path& data_dir) { return data_dir / "owner.sock"; }

std::optional<std::string> owner_socket_unusable(const std::filesystem::path& data_dir) {
  const std::size_t bytes = owner_socket_path(data_dir).native().size();
  if (bytes < ipc::max_local_socket_path) return std::nullopt;
  return fmt::format("the data folder's path is too long for its sockets ({} is {} bytes, at most {}): use a data "
                     "folder with a shorter path",
                     owner_socket_path(data_dir).string(), bytes, ipc::max_local_socket_path - 1);
}

rt::Task<std::string> answer_owner_line(dispatch::CommandContext ctx, std::string line) {
  if (line.ends_with('\n')) line.pop_back();
  auto read = remote::read_rpc_body(line);
  line = std::string();
  if (!read) co_return owner_error_line(remote::body_refusal(read.error()));
  Json args = read->args.is_null() ? Json::object() : std::move(read->args);
  if (!args.is_object()) co_return owner_error_line("arguments must be a JSON object");
  std::string cmd = std::move(read->cmd);
  // Never the arguments: they may hold secrets.
  auto noting = rt::run_blocking([core = ctx.core, cmd] { core::write_trace_line(*core, "owner.call", std::nullopt, cmd); });
  co_await std::move(noting);
  auto calling = dispatch::call_command(std::move(ctx), cmd, std::move(args));
  dispatch::CommandReply reply = co_await std::move(calling);
  co_return remote::rpc_reply_body(reply);
}

Result<ipc::LocalListenerPtr> open_owner_channel(const dispatch::CommandContext& ctx) {
  if (auto unusable = owner_socket_unusable(ctx.core->data_dir)) return fail(std::move(*unusable));
  return ipc::listen_local_socket(ctx.core->data_dir, owner_socket_path(ctx.core->data_dir),
                                  [ctx](std::shared_ptr<ipc::LocalSocket> socket) { return serve_owner(ctx, std::move(socket)); });
}

}  // namespace pellakin::serve
