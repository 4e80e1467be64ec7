#pragma once
// The request records that many commands take as they are, each with its field list: a command
// whose arguments are one of these names the list in its row and takes the record.
//
//   {"delete_memory", filled<dispatch::id_args, memory::delete_memory_command>, device},
//   Result<dispatch::BlockingJob> delete_memory_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/dispatch_args/arg_fields.hpp"

namespace pellakin::dispatch {

// A row by its number: {"id", i64}.
struct IdRequest {
  int64_t id = 0;
};
inline constexpr auto id_args = arg_fields<IdRequest>({arg<&IdRequest::id>("id")});

// A record by its text id (an agent, a server, a source): {"id", text, sys}.
struct TextIdRequest {
  std::string id;
};
inline constexpr auto text_id_args = arg_fields<TextIdRequest>({arg<&TextIdRequest::id>("id", TextUse::system)});

// One agent: {"agent_id", text, sys}.
struct AgentRequest {
  std::string agent_id;
};
inline constexpr auto agent_args =
    arg_fields<AgentRequest>({arg<&AgentRequest::agent_id>("agent_id", TextUse::system)});

// One agent or every one: {"agent_id", text, sys, optional}.
struct MaybeAgentRequest {
  std::optional<std::string> agent_id;
};
inline constexpr auto maybe_agent_args =
    arg_fields<MaybeAgentRequest>({arg<&MaybeAgentRequest::agent_id>("agent_id", TextUse::system)});

// One agent's chat, its main one when no thread is named.
struct AgentThreadRequest {
  std::string agent_id;
  std::optional<int64_t> thread_id;
};
inline constexpr auto agent_thread_args = arg_fields<AgentThreadRequest>({
    arg<&AgentThreadRequest::agent_id>("agent_id", TextUse::system),
    arg<&AgentThreadRequest::thread_id>("thread_id"),
});

// The latest rows of one agent's list, `limit` of them at most.
struct AgentLimitRequest {
  std::string agent_id;
  std::optional<int64_t> limit;
};
inline constexpr auto agent_limit_args = arg_fields<AgentLimitRequest>({
    arg<&AgentLimitRequest::agent_id>("agent_id", TextUse::system),
    arg<&AgentLimitRequest::limit>("limit"),
});

// One of an agent's tasks: {"agent_id", text, sys}, {"task_id", i64}.
struct AgentTaskRequest {
  std::string agent_id;
  int64_t task_id = 0;
};
inline constexpr auto agent_task_args = arg_fields<AgentTaskRequest>({
    arg<&AgentTaskRequest::agent_id>("agent_id", TextUse::system),
    arg<&AgentTaskRequest::task_id>("task_id"),
});

// A row archived, or brought back: {"id", i64}, {"archived", flag}.
struct ArchiveRequest {
  int64_t id = 0;
  bool archived = false;
};
inline constexpr auto archive_args = arg_fields<ArchiveRequest>({
    arg<&ArchiveRequest::id>("id"),
    arg<&ArchiveRequest::archived>("archived"),
});

// One task: {"task_id", i64}.
struct TaskRequest {
  int64_t task_id = 0;
};
inline constexpr auto task_args = arg_fields<TaskRequest>({arg<&TaskRequest::task_id>("task_id")});

// A thing by its name (a profile, a vault entry): {"name", text, sys}.
struct NameRequest {
  std::string name;
};
inline constexpr auto name_args = arg_fields<NameRequest>({arg<&NameRequest::name>("name", TextUse::system)});

// A file of the computer: {"path", text, sys}.
struct PathRequest {
  std::string path;
};
inline constexpr auto path_args = arg_fields<PathRequest>({arg<&PathRequest::path>("path", TextUse::system)});

}  // namespace pellakin::dispatch
