#pragma once
// The heavy-build lock as the tool-call hook takes it: on the lock file itself outside a sandbox,
// and inside one through the engine over ipc.sock (approvals/heavy_build_lock_request.hpp), as
// the run does not see the lock's folder.
#include "engine/src/approvals/heavy_build_lock.hpp"
#include "engine/src/approvals/hook_guards.hpp"

namespace pellakin::ipc {

approvals::HeavyBuildLockCalls heavy_build_lock_calls(approvals::HeavyBuildWait wait = {});

}  // namespace pellakin::ipc
