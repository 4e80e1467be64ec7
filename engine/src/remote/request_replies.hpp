#pragma once
// How the remote server answers a request, for every route: the reply written with the facts of
// its request (keep-alive, HEAD, the allowed origin), a refusal that closes, and the paired
// device a request's token shows.
#include <memory>
#include <optional>
#include <string>

#include "base/http/connection.hpp"
#include "base/http/reply.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/remote/devices.hpp"
#include "engine/src/remote/server.hpp"

namespace pellakin::remote {

// What the server knows about the request while it handles it.
struct Facts {
  bool close = false;
  bool head_request = false;
  std::string origin;  // the rebuilt allowed origin, empty for none
};

// How a reply goes out. The connection stays open unless the request asked to close, the status
// is 413 or 500 and above, or the reply is a refusal before the route is chosen: that closes, so
// that an unread body never reaches the parser.
inline http::ReplyFacts reply_facts(const http::Reply& reply, const Facts& facts, bool refusal) {
  bool close = refusal || facts.close || reply.status == 413 || reply.status >= 500;
  return http::ReplyFacts{.close = close, .head_request = facts.head_request, .origin = facts.origin};
}

inline const http::Reply& reply_of(const http::Reply& reply) { return reply; }
inline const http::Reply& reply_of(const std::shared_ptr<const http::Reply>& reply) { return *reply; }

// Writes the reply (a Reply, or a kept one shared); true when the connection stays open (a
// refusal closes it gracefully).
template <class Held>
rt::Task<bool> send_reply(http::Connection& conn, Held held, Facts facts, bool refusal) {
  const http::Reply& reply = reply_of(held);
  http::ReplyFacts rf = reply_facts(reply, facts, refusal);
  auto write_task = conn.write_reply(reply, rf);
  bool written = co_await std::move(write_task);
  if (refusal && written) {
    auto close_task = conn.close_gracefully();
    co_await std::move(close_task);
  }
  co_return written && !rf.close;
}

rt::Task<bool> answer(http::Connection& conn, http::Reply reply, Facts facts);
rt::Task<bool> refuse(http::Connection& conn, http::Reply reply, Facts facts);

http::Reply not_paired();

// A device at its share of the connections, none of which can give way.
http::Reply busy_reply();

// The paired device a request's token names, counted against its share. Without one the request
// has been answered (not paired, or busy) and `keep_open` is what its handler returns.
struct ShownDevice {
  std::optional<AuthedDevice> device;
  bool keep_open = false;
};

rt::Task<ShownDevice> shown_device(http::Connection& conn, const http::RequestHead& head,
                                   const std::shared_ptr<RemoteServer>& server, const Facts& facts);

}  // namespace pellakin::remote
