#pragma once
// Read-only queries about an agent's runs that the run, its preparation and the service connector
// share: the run kind of a task, whether the service manages an agent and its record of it, the day's weighted tokens, the
// reserved tokens, the stored conversation summary, the last prompt-cache activity, and what a
// try wrote into its chat. Each query that takes a connection expects the caller to hold the
// database lock; none writes, and a database error gives the neutral answer named with it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::pipeline {

// "warm_compact", "ping", "learn", "compact" (the prompt is exactly "/compact") or "run".
std::string run_kind(const std::optional<std::string>& source, std::string_view prompt);

struct ConnectorRemote {
  std::string remote_id;
  bool coding = false;
};
// How many tasks of `source` end the agent's chat (none: the main chat) from task `task_id` back,
// among its `most` latest: compactions, learn turns and warm pings between them do not break the
// row. 0 on an error.
int64_t trailing_tasks_of_source(sqlite::Database& db, std::string_view agent_id, std::optional<int64_t> thread_id,
                                 int64_t task_id, std::string_view source, int64_t most);

// The service connector manages the agent (it has a connector_agents row); false on an error.
bool is_connector_agent(sqlite::Database& db, std::string_view agent_id);
// The service's record of an agent it handed over (revision above 0); none on an error.
std::optional<ConnectorRemote> connector_remote_of_agent(sqlite::Database& db, std::string_view agent_id);

// Over every agent's run_costs rows since `since_ms`: input, cache writes and output, plus a
// tenth of the cache reads (row by row, rounded down). 0 on an error.
int64_t weighted_tokens_since(sqlite::Database& db, int64_t since_ms);
// The budget reservations of every task but this one (0: all). 0 on an error.
int64_t reserved_tokens_except(sqlite::Database& db, int64_t task_id);

struct ConversationSummary {
  std::string summary;
  int64_t upto_message_id = 0;
};
std::optional<ConversationSummary> load_conversation_summary(sqlite::Database& db, std::string_view agent_id);

struct CacheTouch {
  int64_t at_ms = 0;  // the earlier of the last request and the row's time
  std::string kind;
  std::optional<std::string> cache_ttl;
};
// The agent's newest prompt-cache activity outside threads, summary and learn runs left out.
std::optional<CacheTouch> last_cache_touch(sqlite::Database& db, std::string_view agent_id);

// The contents of the agent's messages of that role in the chat (none: the main chat) above
// `since_id`, in id order. Take the database lock.
std::string system_messages_since(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                                  int64_t since_id);  // joined with "\n"; empty on an error
std::vector<std::string> tool_messages_since(core::Core& core, std::string_view agent_id,
                                             std::optional<int64_t> thread_id, int64_t since_id);  // at most 2000
// The chat is in plan mode; false without a chat or on an error. Takes the lock.
bool thread_interaction_is_plan(core::Core& core, std::optional<int64_t> thread_id);

}  // namespace pellakin::pipeline
