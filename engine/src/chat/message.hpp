#pragma once
// A stored chat message as the engine publishes it, with its side records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/run/step.hpp"

namespace pellakin::chat {

// On the system note of a context compaction: the context's tokens before and after.
struct Compaction {
  int64_t before = 0;
  int64_t after = 0;
  bool operator==(const Compaction&) const = default;
};

// One tool call refused during the run that produced the message.
struct Denial {
  std::string command;
  std::optional<std::string> tool;
  bool operator==(const Denial&) const = default;
};

struct MessageMeta {
  std::vector<Denial> denials;
  bool operator==(const MessageMeta&) const = default;
};

struct Message {
  int64_t id = 0;
  std::string agent_id;
  std::string role;  // "user", "assistant", "system" or "tool"
  std::string content;
  int64_t created_at = 0;
  std::optional<std::string> reaction;
  std::optional<int64_t> thread_id;  // none: the agent's main chat
  std::optional<run::Step> step;
  std::optional<int64_t> reply_to;
  std::optional<Compaction> compaction;
  std::optional<MessageMeta> meta;
  std::vector<Attachment> attachments;
  bool operator==(const Message&) const = default;
};

// Stored side records: an object (members in any order, unknown ones skipped) or the array of
// the values in field order; anything else, a duplicate or a missing member fails.
Result<Compaction> parse_compaction(std::string_view text);
Result<MessageMeta> parse_message_meta(std::string_view text);
std::string write_compaction(const Compaction& c);

// The message's JSON form (the `agent://message` payload and the message commands' answer):
// id, agentId, role, content, createdAt, reaction, threadId, attachments, step, replyTo,
// compaction, meta; absent values are null, `attachments` is always a list. The task id is
// not part of it. Events write it with sorted keys.
Json write_message_json(const Message& message);

}  // namespace pellakin::chat
