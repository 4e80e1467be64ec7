#pragma once
// The heavy-build lock for a caller inside a sandbox, which does not see the lock's folder: the
// engine makes each try and each give-back on its behalf, one ipc.sock request apiece. The
// engine names the owner itself, from the connection's peer, so whether a lock is live never
// rests on what a run says; and the answer tells only whether the call may go ahead.
//
//   {"op":"heavy_build_take","tool_use_id":TEXT,"session_id":TEXT}  {"result":{"held":BOOL}}
//   {"op":"heavy_build_give_back","tool_use_id":TEXT}               {"result":{}}
//
// Any process of the user may ask, without a bridge token: the hook runs outside the bridge.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/approvals/heavy_build_lock.hpp"

namespace pellakin::approvals {

bool is_heavy_build_op(std::string_view op);

Json heavy_build_take_request(std::string_view tool_use_id, std::string_view session_id);
Json heavy_build_give_back_request(std::string_view tool_use_id);

// The reply line's value to one such request, from the process `peer` (as this process sees
// it; nothing when unknown), on the user's lock.
Json answer_heavy_build_request(const Json& request, std::optional<int> peer);
// The same on the lock at `lock`.
Json answer_heavy_build_request(const Json& request, std::optional<int> peer, const HeavyBuildLock& lock);

// What a take's result says: held, or go ahead (taken, or an engine that could not be asked).
HeavyBuildTry read_heavy_build_take(const Result<Json>& result);

}  // namespace pellakin::approvals
