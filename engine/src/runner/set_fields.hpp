#pragma once
// The app's set line applied field by field: project folders, GitHub sign-in, deploy commands,
// reachable hosts, computer access, context settings and the consent to computer use. Each field
// present is answered by its own set_result line; a failed field does not stop the next.
#include "engine/src/core/core.hpp"
#include "engine/src/runner/protocol_lines.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::runner {

// False when a set_result line could not be written (the rest is applied all the same).
rt::Task<bool> apply_set_message(core::CorePtr core, SetMessage set);

}  // namespace pellakin::runner
