#include "engine/src/automation/webhook_delivery.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/automation/api_routes.hpp"
#include "engine/src/automation/webhook_signature.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/workflows/routine_runs.hpp"
#include "engine/src/workflows/routines.hpp"
#include "engine/src/workflows/workflow_engine.hpp"

namespace pellakin::automation {
namespace {

constexpr std::string_view kBadSignature = "Missing or invalid signature";

// Deliveries whose first arrival is still being dispatched: a repeat meanwhile is neither
// dispatched twice nor acknowledged before the first is known to have taken.
using InFlightKey = std::tuple<const core::Core*, int64_t, std::string>;
struct InFlightDeliveries {
  std::mutex lock;
  std::set<InFlightKey> keys;
};
InFlightDeliveries& in_flight_deliveries() {
  static InFlightDeliveries set;
  return set;
}

bool blank_text(std::string_view s) { return text::trim(s).empty(); }

AutomationReply dispatch_to_routine(core::Core& core, int64_t id, const std::string& body) {
  auto routine = core.with_db([&](sqlite::Database& db) { return workflows::read_routine(db, id); });
  auto queued = core.with_db([&](sqlite::Database& db) { return workflows::queued_run_for_routine(db, id); });
  const bool has_queued = queued && *queued;
  if (!blank_text(body) && has_queued) {
    workflows::record_routine_outcome(core, id, "webhook", "ignored", "A run is already queued");
    return reply_json_error(409, "Routine already has a queued run");
  }
  if (!routine) return reply_json_error(500, db::sql_error_text(routine.error()));
  if (!*routine) return reply_json_error(404, "Unknown target");
  if (!(*routine)->enabled) {
    workflows::record_routine_outcome(core, id, "webhook", "ignored", "The routine is off");
    return reply_json_error(409, "Routine is disabled");
  }
  auto task = workflows::trigger_routine_run(core, id, body, "webhook");
  if (!task) return error_status_for_message(task.error());
  return reply_task_id(task->id);
}

AutomationReply dispatch_to_workflow(core::Core& core, int64_t id, const std::string& body) {
  auto enabled = core.with_db([&](sqlite::Database& db) { return read_workflow_enabled(db, id); });
  if (!enabled) return reply_json_error(500, db::sql_error_text(enabled.error()));
  if (!*enabled) return reply_json_error(404, "Unknown target");
  if (!**enabled) return reply_json_error(409, "Workflow is disabled");
  std::optional<std::string> input;
  if (!body.empty()) input = body;
  auto run = workflows::start_workflow_run(core, id, input, workflows::RunOrigin::webhook);
  if (!run) return reply_run_id(std::unexpected(run.error()));
  return reply_run_id(run->id);
}

AutomationReply dispatch_to_agent(core::Core& core, const std::string& agent_id, const std::string& body) {
  auto parsed = json::parse(body);
  if (parsed && parsed->is_object()) {
    auto wait = parsed->find("waitId");
    if (wait != parsed->end() && wait->is_string()) {
      auto payload = parsed->find("payload");
      return wake_agent_waits(core, agent_id, wait->get<std::string>(),
                              payload_text(payload == parsed->end() ? nullptr : &*payload));
    }
  }
  if (!core::get_agent(core, agent_id)) return reply_json_error(404, "Unknown agent");
  if (blank_text(body)) return reply_json_error(400, "content must not be blank");
  // What an outside service sent is data for the agent, never words of its owner.
  return post_api_message(core, agent_id, workflows::untrusted_payload_block(body, "webhook"));
}

}  // namespace

AutomationReply dispatch_webhook(core::Core& core, const Webhook& webhook, const std::string& body) {
  auto hit = core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE webhooks SET last_hit_at = ?2 WHERE id = ?1", webhook.id, now_unix_ms());
  });
  if (!hit) return reply_json_error(500, db::sql_error_text(hit.error()));
  auto id = text::parse_integer<int64_t>(webhook.target_id);
  if (webhook.target_kind == "workflow" && id) return dispatch_to_workflow(core, *id, body);
  if (webhook.target_kind == "routine" && id) return dispatch_to_routine(core, *id, body);
  if (webhook.target_kind == "agent") return dispatch_to_agent(core, webhook.target_id, body);
  return reply_json_error(404, "Unknown target");
}

Result<DeliveryReceipt> claim_delivery_receipt(core::Core& core, int64_t webhook_id, const std::string& delivery_id,
                                               int64_t now_ms) {
  InFlightKey key{&core, webhook_id, delivery_id};
  return core.with_db([&](sqlite::Database& db) -> Result<DeliveryReceipt> {
    auto pruned = db.execute("DELETE FROM webhook_receipts WHERE received_at < ?1", now_ms - kReceiptKeepMs);
    if (!pruned) return fail(db::sql_error_text(pruned.error()));
    auto added = db.execute(
        "INSERT OR IGNORE INTO webhook_receipts (webhook_id, delivery_id, received_at) VALUES (?1, ?2, ?3)", webhook_id,
        delivery_id, now_ms);
    if (!added) return fail(db::sql_error_text(added.error()));
    // Marked in flight under the same hold, so a repeat that finds the receipt finds the mark.
    auto& flights = in_flight_deliveries();
    std::lock_guard hold(flights.lock);
    if (*added > 0) {
      flights.keys.insert(key);
      return DeliveryReceipt::fresh;
    }
    return flights.keys.contains(key) ? DeliveryReceipt::in_flight : DeliveryReceipt::seen;
  });
}

void finish_delivery_receipt(core::Core& core, int64_t webhook_id, const std::string& delivery_id, bool dispatched) {
  if (!dispatched) {
    (void)core.with_db([&](sqlite::Database& db) {
      return db.execute("DELETE FROM webhook_receipts WHERE webhook_id = ?1 AND delivery_id = ?2", webhook_id,
                        delivery_id);
    });
  }
  auto& flights = in_flight_deliveries();
  std::lock_guard hold(flights.lock);
  flights.keys.erase(InFlightKey{&core, webhook_id, delivery_id});
}

AutomationReply verify_webhook_delivery(core::Core& core, const Webhook& webhook, const SignatureHeaders& headers,
                                        std::string_view body, bool require_signed) {
  return verify_webhook_delivery_at(core, webhook, headers, body, require_signed, now_unix_ms());
}

AutomationReply verify_webhook_delivery_at(core::Core& core, const Webhook& webhook, const SignatureHeaders& headers,
                                           std::string_view body, bool require_signed, int64_t now_ms) {
  if (require_signed && !headers.standard_signature && !headers.own_timestamp) {
    return reply_json_error(401, kBadSignature);
  }
  if (webhook.secret) {
    auto secret = webhook_signing_secret(core, webhook);
    if (!secret) return reply_json_error(500, secret.error());
    const std::string key = secret->value_or("");
    const int64_t now_s = now_ms / 1000;
    if (auto refused = check_webhook_signature(headers, key, body, now_s)) return std::move(*refused);
  }
  if (!text::is_valid_utf8(body)) return reply_json_error(400, "Body must be UTF-8");
  const std::string body_text(body);

  const std::optional<std::string>& raw_id = headers.standard_id ? headers.standard_id : headers.own_delivery;
  const std::string delivery(raw_id ? text::trim(*raw_id) : std::string_view());
  if (delivery.empty()) return dispatch_webhook(core, webhook, body_text);
  if (delivery.size() > kDeliveryIdBytes) return reply_json_error(400, "Delivery id is too long");

  auto receipt = claim_delivery_receipt(core, webhook.id, delivery, now_ms);
  if (!receipt) return reply_json_error(500, receipt.error());
  if (*receipt == DeliveryReceipt::in_flight) return reply_json_error(409, "Delivery is still being handled");
  if (*receipt == DeliveryReceipt::seen) {
    if (webhook.target_kind == "routine") {
      if (auto routine_id = text::parse_integer<int64_t>(webhook.target_id)) {
        workflows::record_routine_outcome(core, *routine_id, "webhook", "ignored", "Duplicate delivery");
      }
    }
    return reply_json(200, Json{{"duplicate", true}});
  }
  AutomationReply reply;
  try {
    reply = dispatch_webhook(core, webhook, body_text);
  } catch (...) {
    reply = reply_json_error(500, "Internal error");
  }
  finish_delivery_receipt(core, webhook.id, delivery, reply.status < 300);
  return reply;
}

}  // namespace pellakin::automation
