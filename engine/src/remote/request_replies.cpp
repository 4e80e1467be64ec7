#include "engine/src/remote/request_replies.hpp"

#include "engine/src/remote/checks.hpp"

namespace pellakin::remote {
namespace {

rt::Task<std::optional<AuthedDevice>> authenticate_device(const http::RequestHead& head, const core::CorePtr& core) {
  auto token = bearer_token(head);
  if (!token) co_return std::nullopt;
  auto task = rt::run_blocking([core, token = std::string(*token)] {
    return core->with_db([&](sqlite::Database& db) { return check_device_token(db, token); });
  });
  auto got = co_await std::move(task);
  co_return got ? std::move(*got) : std::nullopt;
}

// Counts the connection against `device`'s share; false after answering it busy (it closes).
rt::Task<bool> counted_against(http::Connection& conn, const AuthedDevice& device, const Facts& facts) {
  if (conn.count_against(device_holder(device.id))) co_return true;
  auto reply_task = refuse(conn, busy_reply(), facts);
  co_await std::move(reply_task);
  co_return false;
}

}  // namespace

rt::Task<bool> answer(http::Connection& conn, http::Reply reply, Facts facts) {
  return send_reply(conn, std::move(reply), std::move(facts), false);
}

rt::Task<bool> refuse(http::Connection& conn, http::Reply reply, Facts facts) {
  return send_reply(conn, std::move(reply), std::move(facts), true);
}

http::Reply not_paired() { return error_reply(401, "This device is not paired"); }

http::Reply busy_reply() { return error_reply(503, "The server is busy"); }

rt::Task<ShownDevice> shown_device(http::Connection& conn, const http::RequestHead& head,
                                   const std::shared_ptr<RemoteServer>& server, const Facts& facts) {
  auto device_task = authenticate_device(head, server->core);
  auto device = co_await std::move(device_task);
  if (!device) {
    auto reply_task = answer(conn, not_paired(), facts);
    const bool keep_open = co_await std::move(reply_task);
    co_return ShownDevice{std::nullopt, keep_open};
  }
  auto counted_task = counted_against(conn, *device, facts);
  if (!co_await std::move(counted_task)) co_return ShownDevice{};
  co_return ShownDevice{std::move(device), true};
}

}  // namespace pellakin::remote
