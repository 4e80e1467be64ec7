#pragma once
// The body of a command call's answer, the same for /rpc and for the owner's socket:
// {"ok":true,"result":VALUE} or {"error":TEXT,"ok":false}.
#include <string>
#include <string_view>

#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::remote {

// The result's JSON text goes in as it is.
std::string rpc_ok_body(std::string_view result_json);
std::string rpc_reply_body(const dispatch::CommandReply& reply);

}  // namespace pellakin::remote
