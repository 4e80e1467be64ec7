#pragma once
// The bridge's messaging, memory, follow-up, wait and stop requests: one JSON object (or its
// array form) per line, tagged by "op". Reading is strict: any deviation is one failure whose
// reason never reaches the peer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::ipc {

// `agent` is always the calling agent (the bridge's --agent value), never a target.
struct ListAgents {
  std::string agent;
};
struct SendMessage {
  std::string agent;
  std::string to;  // name or id of the receiver
  std::string content;
};
struct MemorySearch {
  std::string agent;
  std::string query;
};
struct MemoryAdd {
  std::string agent;
  std::string text;
  bool always = false;
};
struct ScheduleFollowup {
  std::string agent;
  std::optional<int64_t> minutes;
  std::optional<int64_t> at;  // Unix ms
  std::string note;
};
struct ListFollowups {
  std::string agent;
};
struct CancelFollowup {
  std::string agent;
  int64_t routine_id = 0;
};
struct AwaitEvent {
  std::string agent;
  std::string note;
  std::optional<int64_t> routine_id;
};
struct ListWaits {
  std::string agent;
};
struct CloseWait {
  std::string agent;
  std::string id;  // wait ids are texts
};
struct ComputerStop {
  std::string agent;
};

using Request = std::variant<ListAgents, SendMessage, MemorySearch, MemoryAdd, ScheduleFollowup, ListFollowups,
                             CancelFollowup, AwaitEvent, ListWaits, CloseWait, ComputerStop>;

// A JSON integer within the signed 64-bit range; nothing for 7.0, "7", 1e2 or a larger number.
std::optional<int64_t> json_int64(const Json& value);

// One request from the bytes of one line, only white space around it; on a failure "invalid
// request", or the words of a command's arguments naming the field that is missing or wrong.
Result<Request> read_ipc_request(std::string_view line);
// The same from the line's value, read once by the connection.
Result<Request> ipc_request_from(const Json& value);

}  // namespace pellakin::ipc
