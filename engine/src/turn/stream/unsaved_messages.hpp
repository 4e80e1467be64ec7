#pragma once
// A turn's chat messages whose store the database refused (a full disk, another program holding
// the write lock), in order: each later message waits behind them, and the turn's end stores
// them before the turn is over, so that a turn told as done never lacks its answer. So too its
// tool lines with their step records, the program's session id, without which the next turn
// could not resume the conversation, and the turn's usage, context figures and timing marks,
// which the run's end and the next turn read.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/task_timings.hpp"
#include "engine/src/run/step.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/stream/turn_usage.hpp"

namespace pellakin::turn {

struct UnsavedMessage {
  std::string role;
  std::string content;
  std::optional<run::Step> step;       // a tool line's step record
  std::optional<std::string> call_id;  // the tool call of a step still open
  int64_t step_of = 0;                 // set: only the step of this stored message is written
};

// The context figures of a turn's end (tokens in use, the model's window).
struct ContextFigures {
  std::optional<int64_t> tokens;
  std::optional<int64_t> window;
};

struct UnsavedMessages {
  std::vector<UnsavedMessage> messages;
  std::optional<std::string> session_id;  // the newest one not yet saved
  std::string why;                        // the database's last refusal
  std::map<std::string, int64_t> stored_calls;  // an open step's call id: its message, once stored
  std::vector<TurnUsage> usages;          // usage records refused, each written as it came
  pipeline::TurnMarks marks;              // timing marks refused
  std::optional<ContextFigures> context;  // the agent's context figures refused

  // Stores what waits, then `role` `content` after it; false when the database still refuses
  // (the rest kept in order).
  bool store(core::Core& core, const run::Task& task, std::string role, std::string content);
  bool store(core::Core& core, const run::Task& task, UnsavedMessage message);
  // Stores only what waits.
  bool store(core::Core& core, const run::Task& task);
  // Saves the turn's session id (on its thread, else on its agent) with what waits; a newer id
  // replaces one still waiting.
  bool save_session(core::Core& core, const run::Task& task, std::string id);
  // Records the turn's usage after what waits; false when it waits too.
  bool record_usage(core::Core& core, const run::Task& task, const TurnUsage& usage);
  // Keeps timing marks the database refused, to go with what waits (a mark already kept stays
  // first, the later output end counts).
  void keep_marks(const pipeline::TurnMarks& refused);
  // The open call's tool line while it waits, else nothing.
  UnsavedMessage* waiting_line(const std::string& call_id);
};

// Stores what waits, trying again every 2 s for as long as the database refuses it (said on
// standard error, and in the chat once it is stored).
rt::Task<void> store_unsaved_messages(core::Core& core, const run::Task& task, UnsavedMessages& unsaved);

}  // namespace pellakin::turn
