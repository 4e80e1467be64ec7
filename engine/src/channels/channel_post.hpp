#pragma once
// The mention hand-off of a stored channel message: which members it asks for work, within the
// limits of hand-offs between agents, as new waiting requests and notices. Starting the requests
// is the dispatcher's job, which the caller runs afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/approvals/wall.hpp"

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/core/effects.hpp"

namespace pellakin::channels {

inline constexpr int64_t kTasksPerExchange = 8;
inline constexpr int64_t kRefusedDepth = 4;

// Letters and digits of any script, "-", "." and "_".
bool is_mention_char(char32_t c);
// The lower-cased "@" words of the text, in order.
std::vector<std::string> collect_mentions(std::string_view text);
// The agents' names joined by ", ".
std::string join_agent_names(const std::vector<agent::Agent>& agents);

// `sender_reach`: what the walled run that posted the request reached (run::TaskSender), which
// its task keeps; none for the owner's requests and those of agents without walls.
sqlite::Result<ChannelTaskRow> insert_channel_task(sqlite::Database& db, int64_t channel_id,
                                                   std::string_view agent_id, int64_t request_message_id,
                                                   std::string_view instruction, int64_t root_message_id,
                                                   int64_t depth, core::EffectBatch& batch,
                                                   std::optional<uint8_t> sender_reach = std::nullopt);

// Whom a walled author's post may not hand work to: the agents whose runs reach what its own do
// not (approvals::agents_beyond), or every member where those could not be read. Their
// turns start on the user's word in the channel (the user's own mention), never on the run's.
struct WalledReach {
  std::vector<approvals::AgentBeyond> beyond;
  bool unreadable = false;
  uint8_t own = 0;  // what the author's runs reach (nothing where that could not be read)
  bool holds(std::string_view agent_id) const;
  // Whether the held agent's runs have walls of their own (that only open more than the author's).
  bool walled(std::string_view agent_id) const;

 private:
  const approvals::AgentBeyond* find(std::string_view agent_id) const;
};
// The reach of `author`'s post (nothing for an author whose runs are not walled): what its
// running turns reached as they started (approvals::calling_run_reach), and no more than
// `started`, the reach of the ended run whose reply it is. Takes the database lock: call it before
// the post's transaction.
std::optional<WalledReach> walled_reach(core::Core& core, const agent::Agent& author,
                                        std::optional<int64_t> started = std::nullopt);

// The names of the members that were given a request, in member order. `author` is none for the
// owner's post. `reach` keeps a walled author's word from the members it holds (named in
// `held`, when given, and in a notice; `held_walled` is set where any of them runs inside walls).
sqlite::Result<std::vector<std::string>> channel_post(sqlite::Database& db, const Channel& channel,
                                                      const ChannelMessage& message,
                                                      const std::optional<agent::Agent>& author,
                                                      core::EffectBatch& batch,
                                                      const std::optional<WalledReach>& reach = std::nullopt,
                                                      std::vector<std::string>* held = nullptr,
                                                      bool* held_walled = nullptr);

}  // namespace pellakin::channels
