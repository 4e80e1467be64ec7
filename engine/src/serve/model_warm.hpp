#pragma once
// The model catalogues of the stored agents' providers, warmed once a served engine is up, so that
// the first look at an agent's models answers from the cache instead of starting its program.
#include "engine/src/core/core.hpp"
#include "engine/src/rt/stop_signal.hpp"

namespace pellakin::serve {

// Starts the warm on a strand of its own and returns at once. Each distinct provider of the
// agents, one after another in name order, is looked up as `list_models` does without a refresh:
// a fresh cache row or an agent-protocol agent starts nothing, a failure leaves the cache as it
// was and prints nothing. `stop` abandons it (a program being asked is killed). The returned
// signal is set once the warm has ended, either way.
rt::StopSignalPtr start_model_warm(core::CorePtr core, rt::StopSignalPtr stop);

}  // namespace pellakin::serve
