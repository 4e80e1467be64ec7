#pragma once
// The run engine the serve host installs: runs of one task through the engine's provider turn.
#include "engine/src/run/run_engine.hpp"

namespace pellakin::task_run {

run::RunEngine provider_run_engine();

}  // namespace pellakin::task_run
