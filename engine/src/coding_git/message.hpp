#pragma once
// A stored chat message as the engine publishes it, with its side records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/coding_git/attachments.hpp"

namespace pellakin::coding_git {

struct MessageStep {
  std::string name;
  std::string kind;
  std::string status;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> parent_id;
};

struct Compaction {
  int64_t before = 0;
  int64_t after = 0;
};

// One tool call refused during the run that produced the message.
struct Denial {
  std::string command;
  std::optional<std::string> tool;
};

struct MessageMeta {
  std::vector<Denial> denials;
};

struct Message {
  int64_t id = 0;
  std::string agent_id;
  std::string role;
  std::string content;
  int64_t created_at = 0;
  std::optional<std::string> reaction;
  std::optional<int64_t> thread_id;
  std::optional<MessageStep> step;
  std::optional<int64_t> reply_to;
  std::optional<Compaction> compaction;
  std::optional<MessageMeta> meta;
  std::vector<Attachment> attachments;
};

// The JSON form of an attachment: id, agentId, messageId, name, mime, size, kind, createdAt.
Json attachment_json(const Attachment& a);

// The message's JSON form (the `agent://message` payload and the message commands' answer):
// id, agentId, role, content, createdAt, reaction, threadId, attachments, step, replyTo,
// compaction, meta; absent values are null, `attachments` is always a list. The task id is
// not part of it. Events write it with sorted keys.
Json write_message_json(const Message& message);

}  // namespace pellakin::coding_git
