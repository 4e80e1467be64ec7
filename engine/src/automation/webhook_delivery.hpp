#pragma once
// One delivery to a webhook: its signature (own or standard header scheme) and freshness when
// the webhook has a secret, the receipt of its delivery id for seven days, and the hand-over to
// the routine, workflow or agent it aims at. Runs on the blocking pool.
#include <string>
#include <string_view>

#include "engine/src/automation/automation_request.hpp"
#include "engine/src/automation/webhooks.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::automation {

inline constexpr int64_t kReceiptKeepMs = 604'800'000;
inline constexpr std::size_t kDeliveryIdBytes = 200;

// `require_signed`: the public listener, where a delivery without signature headers is refused
// before anything else.
AutomationReply verify_webhook_delivery(core::Core& core, const Webhook& webhook, const SignatureHeaders& headers,
                                        std::string_view body, bool require_signed);
AutomationReply verify_webhook_delivery_at(core::Core& core, const Webhook& webhook, const SignatureHeaders& headers,
                                           std::string_view body, bool require_signed, int64_t now_ms);

enum class DeliveryReceipt {
  fresh,      // the first delivery of this id: dispatch it
  seen,       // accepted before, within seven days
  in_flight,  // the first delivery is still being dispatched
};
// Prunes old receipts and stores this one, under one hold of the database lock.
Result<DeliveryReceipt> claim_delivery_receipt(core::Core& core, int64_t webhook_id, const std::string& delivery_id,
                                               int64_t now_ms);
// After the dispatch of a fresh receipt: kept when it took, removed so the sender may retry
// when it did not.
void finish_delivery_receipt(core::Core& core, int64_t webhook_id, const std::string& delivery_id, bool dispatched);

// Hands a verified delivery to its target; called only by the verification.
AutomationReply dispatch_webhook(core::Core& core, const Webhook& webhook, const std::string& body);

}  // namespace pellakin::automation
