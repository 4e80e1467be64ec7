#pragma once
// The reply of an agent-protocol or endpoint turn: the answer collected as it streams, shown
// live (redacted, held while it may be a no-update answer), stored as one message when complete,
// and notes stored as system messages. The provider's own secret values are masked in all of it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/stream/live_delta.hpp"
#include "engine/src/turn/stream/unsaved_messages.hpp"

namespace pellakin::turn {

inline constexpr std::string_view known_value_mask = "[redacted]";

class TurnReply {
 public:
  // `known_values` longest first (provider_secret_values).
  TurnReply(core::Core& core, run::Task task, std::shared_ptr<const std::vector<std::string>> known_values,
            bool no_update_flag);

  core::Core& core() const { return core_; }
  const run::Task& task() const { return task_; }
  const std::vector<std::string>& known_values() const { return *known_values_; }
  // The answer and notes the database refused, for the turn's end to store.
  UnsavedMessages& unsaved() { return unsaved_; }

 private:
  friend void append_turn_text(TurnReply&, std::string_view);
  friend void flush_turn_reply(TurnReply&);
  friend void post_turn_note(TurnReply&, std::string_view);
  friend void emit_masked_delta(TurnReply&, std::string_view);

  std::string pending_;
  NoUpdateHold hold_;
  std::string answer_;
  core::Core& core_;
  run::Task task_;
  std::shared_ptr<const std::vector<std::string>> known_values_;
  bool no_update_flag_;
  UnsavedMessages unsaved_;
};

void append_turn_text(TurnReply& reply, std::string_view piece);
// Publishes what is still held back and stores the collected answer as one message.
void flush_turn_reply(TurnReply& reply);
// Flushes the answer first, so that the note comes after the text before it.
void post_turn_note(TurnReply& reply, std::string_view text);
void emit_masked_delta(TurnReply& reply, std::string_view text);

// Each listed value of at least `min_length` bytes, in list order, becomes "[redacted]".
std::string mask_known_values(const std::vector<std::string>& values, std::string_view text, std::size_t min_length);

// The values of a provider's environment, longest first (equal lengths in name order).
std::vector<std::string> provider_secret_values(const std::map<std::string, std::string>& env);

}  // namespace pellakin::turn
