#pragma once
// Whether a provider name resolves: a built-in agent program, a built-in agent-protocol agent,
// or a usable custom provider. The providers subsystem owns the resolution itself; this is the
// least of it that the settings check needs until that subsystem is built.
#include <string_view>

#include "engine/src/core/core.hpp"

namespace pellakin::dispatch {

// Takes the database lock for the custom providers; a database error counts as unknown.
bool provider_resolves(core::Core& core, std::string_view name);

}  // namespace pellakin::dispatch
