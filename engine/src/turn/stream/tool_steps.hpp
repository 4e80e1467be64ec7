#pragma once
// Tool lines of a turn in the chat: a `tool` message whose step record (kind, name, status,
// duration, parent) is kept in the message's `step` column, opened when the agent program calls
// a tool and closed when its result comes back or the turn ends.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/chat/message.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/run/step.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/stream/unsaved_messages.hpp"

namespace pellakin::turn {

// Stores a `tool` message and, with a step, its step record. The caller holds the database lock.
sqlite::Result<chat::Message> insert_tool_message(sqlite::Database& db, std::string_view agent_id,
                                                  std::optional<int64_t> thread_id, std::string_view content,
                                                  const std::optional<run::Step>& step);

// The updated message, nothing when no message has that id. The caller holds the lock.
sqlite::Result<std::optional<chat::Message>> set_message_step(sqlite::Database& db, int64_t message_id,
                                                              const run::Step& step);

// The open tool steps of one turn, by the tool call's id. What the database refuses waits in
// the turn's `unsaved` behind its other messages.
class TurnSteps {
 public:
  TurnSteps(core::Core& core, const run::Task& task, UnsavedMessages& unsaved)
      : core_(core), task_(task), unsaved_(unsaved) {}

  // Stores and announces the tool line (content redacted); with a call id its step stays open
  // until close() names the id.
  void post(std::string_view content, const std::optional<run::Step>& step, const std::optional<std::string>& call_id);
  // The call's result came back: its step gets the status and its duration.
  void close(const std::string& call_id, std::string_view status);
  // End of the turn: every step still open gets the turn's word ("done", "failed", "cancelled").
  void close_all(std::string_view status);
  // test counter
  std::size_t open_count() const { return open_.size(); }

 private:
  struct Open {
    int64_t message_id = 0;  // 0 while its line waits in unsaved_
    run::Step step;
    std::chrono::steady_clock::time_point started;
  };
  void finish(const std::string& call_id, Open& open, std::string_view status);

  core::Core& core_;
  const run::Task& task_;
  UnsavedMessages& unsaved_;
  std::map<std::string, Open> open_;
};

}  // namespace pellakin::turn
