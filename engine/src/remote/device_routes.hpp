#pragma once
// The remote server's routes of a device itself: pairing with a code, and what a paired device
// may do here.
#include <memory>
#include <string>

#include "base/http/connection.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/remote/request_replies.hpp"
#include "engine/src/remote/server.hpp"

namespace pellakin::remote {

// POST /pair: the code traded for a device token; wrong codes throttle the client's addresses.
rt::Task<bool> serve_pair(http::Connection& conn, const http::RequestHead& head, std::shared_ptr<RemoteServer> server,
                          const Facts& facts, std::string body);

// GET /capabilities: for a paired device, what this engine offers it.
rt::Task<bool> serve_capabilities(http::Connection& conn, const http::RequestHead& head,
                                  const std::shared_ptr<RemoteServer>& server, const Facts& facts,
                                  bool remote_allow_computer);

}  // namespace pellakin::remote
