#pragma once
// A command call on /rpc once its head has passed: the checks after its body, the command, and
// its audit row. A brief read runs on the connection's thread when nothing else runs, else in a
// round with other connections' brief calls (one snapshot, one commit for their rows); any other
// call takes one hand-off to the blocking pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/http/connection.hpp"
#include "base/http/head.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/remote/request_gate.hpp"
#include "engine/src/remote/request_replies.hpp"
#include "engine/src/remote/server.hpp"

namespace pellakin::remote {

// The call once its body is here. `checks_before` are the head's texts for the checks before the
// body when they have not run yet (the whole body came with the head): they run first in the
// call's hand-off and their refusal closes the connection. `unread_body`: the length of a body
// still in the connection's buffer, read first.
rt::Task<bool> serve_rpc(http::Connection& conn, const http::RequestHead& head, std::shared_ptr<RemoteServer> server,
                         Facts facts, std::string body, std::optional<http::PermitPool::Permit> upload,
                         std::optional<HeadTexts> checks_before, uint64_t unread_body = 0);

}  // namespace pellakin::remote
