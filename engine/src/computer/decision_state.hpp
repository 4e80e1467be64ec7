#pragma once
// What every decision call and command shares: the key cache, the pause after failures, the
// per-task budgets and the counters, the rules for the key and the model, and the status that
// the commands report. Nothing of it is stored; a new engine process starts from nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/computer/decision_client.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::computer {

// The key's entry in the engine's secret store.
inline constexpr std::string_view decision_key_item = "PELLAKIN.DECISIONS";
inline constexpr std::string_view kDefaultDecisionModel = "gpt-6-luna-decisions";

using DecisionClock = std::chrono::steady_clock;

struct KeyUnknown {};
struct KeyAbsent {
  DecisionClock::time_point since;
};
struct KeyPresent {
  std::string key;
};
using DecisionKeyCache = std::variant<KeyUnknown, KeyAbsent, KeyPresent>;

struct DecisionState {
  DecisionKeyCache key_cache;
  // Raised by every change of the key cache through the commands, so that a read that asked the
  // store meanwhile keeps its older answer to itself.
  uint64_t key_generation = 0;
  std::optional<uint64_t> last_latency_ms;
  std::optional<DecisionClock::time_point> paused_until;
  std::unordered_map<int64_t, uint32_t> task_decisions;
  uint64_t calls = 0;
  uint64_t failures = 0;
  double cost_usd = 0;
  uint32_t consecutive_failures = 0;
};

// The decision assist of one engine: its client and its state, each behind its own lock.
struct DecisionAssist {
  std::mutex client_mutex;
  std::shared_ptr<DecisionClient> client;
  std::mutex state_mutex;
  DecisionState state;
  // The monotonic clock; tests move it.
  std::function<DecisionClock::time_point()> now = [] { return DecisionClock::now(); };

  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mutex);
    return std::forward<F>(f)(state);
  }
};

// The engine's decision assist, made on first use with a curl client for the engine's address.
std::shared_ptr<DecisionAssist> decision_assist(core::Core& core);
// Replaces the client (tests script the service with it).
void set_decision_client(core::Core& core, std::shared_ptr<DecisionClient> client);
std::shared_ptr<DecisionClient> decision_client(core::Core& core);

// The key trimmed; 1 to 512 bytes of printable ASCII without spaces.
Result<std::string> check_decision_key(std::string_view text);
// The model id trimmed; 1 to 100 bytes of letters, digits and . _ - : /.
Result<std::string> check_decision_model(std::string_view text);

// The key, from the cache or the secret store; every problem reads as none.
std::optional<std::string> read_decision_key(core::Core& core);
// The setting decisions.model when it passes the rule, else the default.
std::string read_decision_model(core::Core& core);

struct DecisionStatus {
  bool configured = false;
  std::string model;
  bool send_screenshots = false;
  std::optional<uint64_t> last_latency_ms;
  uint64_t calls = 0;
  uint64_t failures = 0;
  double cost_usd = 0;
};

DecisionStatus decision_status(core::Core& core);
Json decision_status_json(const DecisionStatus& status);

}  // namespace pellakin::computer
