#pragma once
// Who may use a route: the bearer token of the API routes, the secret path token of the feed and
// the route token of a webhook. Reads the settings table, so it runs on the blocking pool.
#include <optional>
#include <string_view>

#include <variant>

#include "engine/src/automation/automation_request.hpp"
#include "engine/src/automation/webhooks.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::automation {

// The token after a case-blind "Bearer" and one space (more white space is trimmed); empty
// without such a header.
std::string_view presented_bearer_token(const http::Headers& headers);

// The request may go on; a hook request carries the webhook its route token found.
struct TokenPassed {
  std::optional<Webhook> webhook;
};
// The pass, or the refusal (401, 404 or 500).
std::variant<TokenPassed, AutomationReply> check_automation_token(core::Core& core, const AutomationRoute& route,
                                                                  const AutomationRequest& request);

}  // namespace pellakin::automation
