#pragma once
// Secrets the service hands to one of its agents here: masked at once, stored in the vault under
// the agent's scoped name with the agent's grant, and acknowledged until the service confirms.
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/connector/connector_state.hpp"
#include "engine/src/connector/sync_data.hpp"

namespace pellakin::connector {

// The ids the answer's data lists under "secret_acks" leave the stored acknowledgements.
void prune_secret_acks(ConnectorState& state, const Json& data);

// Each entry stored or warned about ("secret not stored", "id {}: {word}"); values never logged.
void hand_over_secrets(ConnectorState& state, const std::vector<RemoteSecret>& secrets);

}  // namespace pellakin::connector
