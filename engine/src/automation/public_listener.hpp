#pragma once
// The public webhook listener: a second, narrow listener on 127.0.0.1 that the named tunnel
// forwards the internet to. It takes only signed POST deliveries to /hook/<token> of webhooks
// that start a routine or a workflow, under an overall and a per-client rate limit, and answers
// every request with a short generic reply.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/rt/runtime.hpp"
#include "engine/src/automation/automation_request.hpp"
#include "engine/src/automation/public_webhook_settings.hpp"
#include "engine/src/automation/server_state.hpp"
#include "engine/src/automation/webhook_guards.hpp"
#include "engine/src/automation/webhooks.hpp"

namespace pellakin::automation {

// Fixed when the listener starts; shared by the accept loop and every connection.
struct PublicListenerConfig {
  std::chrono::milliseconds head_timeout{3'000};
  std::chrono::milliseconds request_deadline{10'000};
  std::chrono::steady_clock::duration rate_window = std::chrono::seconds(60);
  std::size_t head_bytes = 8'192;
  uint64_t body_bytes = 262'144;
  std::size_t connection_slots = 16;
  uint32_t per_client_limit = 30;
  uint32_t overall_limit = 120;
  PublicHostSettings host;
  std::shared_ptr<AutomationServerState> state;  // the engine state and the counters

  // Both limits under one lock, held for one check at a time.
  std::mutex limiter_lock;
  RateWindow overall_window;
  ClientTable clients;
};

// Binds 127.0.0.1 on the public port and starts the loop, recording `listening` and the port,
// or the start problem "The public webhook port {} is not free ({}). Pick another port". Nothing
// when a listener runs already.
rt::Task<void> start_public_webhook_listener(std::shared_ptr<AutomationServerState> state,
                                             PublicWebhookSettings settings);
// Ends the loop, if one runs, and waits for its end; connections being served finish.
rt::Task<void> stop_public_webhook_listener(std::shared_ptr<AutomationServerState> state);

// The two blocking steps of a public delivery. The look-up keeps only webhooks the public may
// reach (a non-empty secret, a routine or workflow target); the verification always asks for a
// signature.
Result<std::optional<Webhook>> public_webhook_lookup_body(core::Core& core, const std::string& route_token);
AutomationReply public_webhook_verify_body(core::Core& core, const SignatureHeaders& headers, const Webhook& webhook,
                                           const std::string& body);

}  // namespace pellakin::automation
