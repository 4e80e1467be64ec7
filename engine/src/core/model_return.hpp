#pragma once
// Bringing an agent back from the model it took because of a usage limit: provider resolution,
// the hand-over of provider sessions and the one-statement update of the model fields. These
// belong to the providers and the run engine; the opening's repair is their first caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent/agent.hpp"

namespace pellakin::core {

// True when the name is a built-in command-line tool, a built-in agent-protocol agent, or a
// custom provider whose row is usable (an "acp" one with a command, an "endpoint" one with an
// address).
sqlite::Result<bool> provider_resolves(sqlite::Database& db, std::string_view provider);

// Keeps every chat's session under the old provider and restores those saved for the new one.
sqlite::Result<void> swap_provider_sessions(sqlite::Database& db, std::string_view agent_id, std::string_view from,
                                            std::string_view to);

struct ModelFields {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  int64_t context_window = 0;
  std::optional<agent::UsageLimitReturn> usage_limit_return;
  int64_t context_tokens = 0;
};

// Writes the model fields of one agent row; nothing when no row has that id.
sqlite::Result<std::optional<agent::Agent>> update_agent_model_row(sqlite::Database& db, std::string_view agent_id,
                                                                   const ModelFields& fields);

// In one transaction: the sessions handed over to the return's provider, then the agent set to
// the return's provider, model and effort without the return record.
sqlite::Result<std::optional<agent::Agent>> switch_back_model(sqlite::Database& db, const agent::Agent& agent,
                                                              const agent::UsageLimitReturn& ret);

}  // namespace pellakin::core
