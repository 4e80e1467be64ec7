#pragma once
// The request records that many commands take as they are, each with its field list: a command
// whose arguments are one of these names the list in its row and takes the record. Where the
// commands of one shape name an argument each after what it is ("goal_id", "channel_id"), the
// list takes that name (`id_page_args<"goal_id">`) and the member keeps the record's.
//
//   {"delete_memory", filled<dispatch::id_args, memory::delete_memory_command>, device},
//   Result<dispatch::BlockingJob> delete_memory_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text/literal.hpp"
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

// A row's switch set (archived, enabled, collapsed): {"id", i64}, {Key, flag}.
struct IdFlagRequest {
  int64_t id = 0;
  bool on = false;
};
template <text::Literal Key>
inline constexpr auto id_flag_args = arg_fields<IdFlagRequest>({
    arg<&IdFlagRequest::id>("id"),
    arg<&IdFlagRequest::on>(Key.view()),
});

// A text for one row (a message posted to it, its new text or title): {IdKey, i64}, {TextKey, text}.
struct IdTextRequest {
  int64_t id = 0;
  std::string text;
};
template <text::Literal IdKey, text::Literal TextKey>
inline constexpr auto id_text_args = arg_fields<IdTextRequest>({
    arg<&IdTextRequest::id>(IdKey.view()),
    arg<&IdTextRequest::text>(TextKey.view()),
});

// How many (days, lines), or the command's own number when missing: {Key, i64, optional}.
struct CountRequest {
  std::optional<int64_t> count;
};
template <text::Literal Key>
inline constexpr auto count_args = arg_fields<CountRequest>({arg<&CountRequest::count>(Key.view())});

// One task of one agent: {"agent_id", text, sys}, {"task_id", i64}.
struct AgentTaskRequest {
  std::string agent_id;
  int64_t task_id = 0;
};
inline constexpr auto agent_task_args = arg_fields<AgentTaskRequest>({
    arg<&AgentTaskRequest::agent_id>("agent_id", TextUse::system),
    arg<&AgentTaskRequest::task_id>("task_id"),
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

// One text, stored as it came: {Key, text}.
struct TextRequest {
  std::string text;
};
template <text::Literal Key>
inline constexpr auto text_args = arg_fields<TextRequest>({arg<&TextRequest::text>(Key.view())});

// What one thing offers (a provider's models, a toolkit's tools), asked of its source again when
// `refresh` says so: {Key, text}, {"refresh", flag, optional}.
struct ListingRequest {
  std::string name;
  bool refresh = false;
};
template <text::Literal Key>
inline constexpr auto listing_args = arg_fields<ListingRequest>({
    arg<&ListingRequest::name>(Key.view()),
    arg<&ListingRequest::refresh>("refresh", ArgNeed::optional),
});

// A switch of the whole engine: {"enabled", flag}.
struct SwitchRequest {
  bool enabled = false;
};
inline constexpr auto switch_args = arg_fields<SwitchRequest>({arg<&SwitchRequest::enabled>("enabled")});

// A switch of one agent: {"agent_id", text, sys}, {"enabled", flag}.
struct AgentSwitchRequest {
  std::string agent_id;
  bool enabled = false;
};
inline constexpr auto agent_switch_args = arg_fields<AgentSwitchRequest>({
    arg<&AgentSwitchRequest::agent_id>("agent_id", TextUse::system),
    arg<&AgentSwitchRequest::enabled>("enabled"),
});

// A row by its number and the agent it is for: {"id", i64}, {"agent_id", text, sys}.
struct IdAgentRequest {
  int64_t id = 0;
  std::string agent_id;
};
inline constexpr auto id_agent_args = arg_fields<IdAgentRequest>({
    arg<&IdAgentRequest::id>("id"),
    arg<&IdAgentRequest::agent_id>("agent_id", TextUse::system),
});

// An agent's whole list of names (folders, vault entries, skills, servers) set at once:
// {"agent_id", text, sys}, {Key, texts, sys}.
struct AgentNamesRequest {
  std::string agent_id;
  std::vector<std::string> names;
};
template <text::Literal Key>
inline constexpr auto agent_names_args = arg_fields<AgentNamesRequest>({
    arg<&AgentNamesRequest::agent_id>("agent_id", TextUse::system),
    arg<&AgentNamesRequest::names>(Key.view(), TextUse::system),
});

// The latest rows of one thing's list, `limit` of them at most: {Key, i64}, {"limit", i64, optional}.
struct IdLimitRequest {
  int64_t id = 0;
  std::optional<int64_t> limit;
};
template <text::Literal Key>
inline constexpr auto id_limit_args = arg_fields<IdLimitRequest>({
    arg<&IdLimitRequest::id>(Key.view()),
    arg<&IdLimitRequest::limit>("limit"),
});

// A page of one thing's rows, newest first: those before `before`, `limit` of them at most.
// {Key, i64}, {"before", i64, optional}, {"limit", i64, optional}.
struct IdPageRequest {
  int64_t id = 0;
  std::optional<int64_t> before;
  std::optional<int64_t> limit;
};
template <text::Literal Key>
inline constexpr auto id_page_args = arg_fields<IdPageRequest>({
    arg<&IdPageRequest::id>(Key.view()),
    arg<&IdPageRequest::before>("before"),
    arg<&IdPageRequest::limit>("limit"),
});

// A page of one agent's chat (its main one when no thread is named), as id_page_args pages.
struct AgentPageRequest {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::optional<int64_t> before;
  std::optional<int64_t> limit;
};
inline constexpr auto agent_page_args = arg_fields<AgentPageRequest>({
    arg<&AgentPageRequest::agent_id>("agent_id", TextUse::system),
    arg<&AgentPageRequest::thread_id>("thread_id"),
    arg<&AgentPageRequest::before>("before"),
    arg<&AgentPageRequest::limit>("limit"),
});

// A routine or a workflow run now, with what the run is given: {"id", i64}, {Key, text, optional}.
struct RunNowRequest {
  int64_t id = 0;
  std::optional<std::string> input;
};
template <text::Literal Key>
inline constexpr auto run_now_args = arg_fields<RunNowRequest>({
    arg<&RunNowRequest::id>("id"),
    arg<&RunNowRequest::input>(Key.view()),
});

}  // namespace pellakin::dispatch
