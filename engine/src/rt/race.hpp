#pragma once
// The engine's races and joins of awaitables: they run on a strand, never on the bare pool.
#include "base/async/race.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::rt {

using async::all;
using async::all_among;
using async::race;
using async::race_among;

}  // namespace pellakin::rt
