#pragma once
// Webhooks: a secret route token bound to a routine, a workflow or an agent, with an optional
// signing secret kept in the secret store; the `webhooks` rows, their JSON and URLs, and the
// look-up by route token that every delivery starts with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::automation {

// What the `secret` column holds for a secret kept in the secret store; any other text is a
// secret stored in the row itself (older or hand-made rows), still honoured.
inline constexpr std::string_view kWebhookSecretMarker = "{{keychain}}";
inline constexpr std::size_t kRouteTokenBytes = 16;

struct WebhookTarget {
  std::string kind;
  std::string id;  // a string as given, any other JSON value as its compact text
};
// {"kind": "...", "id": ...} (other keys ignored) or ["kind", id].
Result<WebhookTarget> read_webhook_target(const Json& value);

struct Webhook {
  int64_t id = 0;
  std::string target_kind;
  std::string target_id;
  std::string route_token;
  std::optional<std::string> secret;  // the column: a secret, the marker, or none
};

// The store's entry name of a webhook's signing secret.
std::string webhook_secret_name(int64_t id);

// Signed, and aimed at a routine or a workflow: only such webhooks are served publicly.
bool is_public_webhook(std::string_view target_kind, bool has_secret);
// "{base}/hook/{token}", nothing without a base.
std::optional<std::string> webhook_hook_url(const std::optional<std::string>& base, std::string_view route_token);

// The caller holds the database lock. Nothing for no such workflow.
sqlite::Result<std::optional<bool>> read_workflow_enabled(sqlite::Database& db, int64_t workflow_id);
// Every row is compared in constant time and the scan never stops early. The caller holds the
// database lock.
sqlite::Result<std::optional<Webhook>> find_webhook_by_route_token(sqlite::Database& db, std::string_view token);

// The key material of a signed webhook: the store's entry behind the marker, else the row's
// text; nothing for a webhook without a secret.
Result<std::optional<std::string>> webhook_signing_secret(core::Core& core, const Webhook& webhook);

// The commands' work; replies are the JSON texts the commands answer.
Result<std::string> list_webhooks(core::Core& core);
Result<std::string> create_webhook(core::Core& core, std::string_view name, const WebhookTarget& target,
                                   const std::optional<std::string>& secret);
// Also when no row went; the row's stored secret goes with it.
Status delete_webhook(core::Core& core, int64_t id);

}  // namespace pellakin::automation
