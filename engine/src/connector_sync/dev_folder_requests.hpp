#pragma once
// The service's dev-folder requests of one answer: folders it drops, and its ask for one.
#include "engine/src/connector/connector_state.hpp"
#include "engine/src/connector/sync_data.hpp"

namespace pellakin::connector {

// The first 20 well-formed ids of dev_folder_remove are removed; a new dev_folder_ask id goes to
// the runner host (serve only remembers it).
void apply_dev_folder_requests(ConnectorState& state, const SyncData& data);

}  // namespace pellakin::connector
