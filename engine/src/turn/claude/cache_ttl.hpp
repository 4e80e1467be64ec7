#pragma once
// The prompt-cache lifetime a claude turn asks for: "5m", "1h" or "inherit". A service agent
// takes it from the connector's context settings; otherwise a pin per conversation learns from
// the pauses between its earlier turns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::turn {

struct CacheTtlChoice {
  enum class Kind { Auto = 0, OneHour = 1, FiveMinutes = 2, Pinned = 3 };
  Kind kind = Kind::Auto;
  std::string pinned;
  bool operator==(const CacheTtlChoice&) const = default;
};

// The context settings' two lifetimes, as the caller read them.
struct ServiceCacheLifetimes {
  std::optional<std::string> main;
  std::optional<std::string> task;
};

std::optional<std::string> service_cache_lifetime(core::Core& core, const agent::Agent& agent,
                                                  std::optional<int64_t> thread_id,
                                                  const ServiceCacheLifetimes& lifetimes);

// The gap rule over the pauses (milliseconds) between a conversation's turns.
std::optional<std::string> ttl_from_gaps(const std::vector<int64_t>& gaps);

struct PinTask {
  int64_t id = 0;
  std::optional<int64_t> thread_id;
};
CacheTtlChoice pin_cache_ttl(core::Core& core, const agent::Agent& agent, const PinTask& task, CacheTtlChoice choice,
                             std::string_view turn_setting);

std::string resolve_cache_ttl(const std::optional<std::string>& agent_setting, std::string_view turn_setting,
                              const std::optional<std::string>& model, const CacheTtlChoice& choice);

}  // namespace pellakin::turn
