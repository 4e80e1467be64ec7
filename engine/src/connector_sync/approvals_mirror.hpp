#pragma once
// The recent approvals of the service's agents shown on the service as cards, and the answers
// given there applied, each only to exactly the text the card showed.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/rt/runtime.hpp"
#include "engine/src/connector/connector_state.hpp"

namespace pellakin::connector {

// Lower-case hex SHA-256 of kind, a zero byte, the cleaned title, a zero byte, the cleaned detail.
std::string approval_card_digest(std::string_view kind, std::string_view title, std::string_view detail);

// A pending approval of a mirrored kind waits for a connector agent (the cycle then polls soon).
bool mirrored_approval_pending(core::Core& core);

// Posts the cards to runtime/approvals when one is pending or one was at the last call, then
// applies the decisions that match their card. Failures are logged, never raised.
rt::Task<void> mirror_approvals(ConnectorState& state);

}  // namespace pellakin::connector
