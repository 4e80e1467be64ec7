#pragma once
// What a paired device may run: the commands whose rows say so (dispatch::RowFlag), a few locked
// settings, approvals of dangerous computer use only on the Mac itself, and computer use only with
// the owner's rights both globally and for the device. Refusals leave an audit row.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::core {
struct Core;
}

namespace pellakin::remote {

enum class Refusal { denied, gated, danger_local };

std::string_view refusal_text(Refusal r);
std::string_view refusal_outcome(Refusal r);

struct Allowed {
  Json args;  // an object, or null when the request had none
};
using Authorization = std::variant<Allowed, Refusal>;

// The texts are the caller's, alive through the call.
struct AuthorizeRequest {
  std::string_view device_id;
  bool device_allow_computer = false;
  bool remote_allow_computer = false;
  bool serve = false;  // set by the serve host; opens the claude sign-in commands
  std::string_view cmd;
  Json args;  // null when the request had none
  // Set by a caller that may be inside a read snapshot of the writing connection: a refusal's
  // audit row is then left to it (made with `refusal_outcome`) instead of written here, where
  // the write could not upgrade the snapshot and would be lost.
  bool caller_writes_refusal_row = false;
};

// Runs on the blocking pool; takes the database lock only around its reads and a refusal row.
Authorization remote_rpc_authorize(core::Core& core, AuthorizeRequest request);

// What a paired device may not do with `cmd` that the owner may, as `pellakin call --list`
// marks it: "owner only", a narrower reach of the command, or nothing.
std::string_view device_limit(std::string_view cmd);

// Where goal_export from a device may write: the engine's exports folder.
std::filesystem::path exports_folder(const std::filesystem::path& data_dir);

// Computer-use reach of the targets a command names (with the database lock held).
bool agent_uses_computer(sqlite::Database& db, std::string_view agent_id);
bool channel_reaches_computer(sqlite::Database& db, int64_t channel_id);
bool nodes_reach_computer(sqlite::Database& db, const Json& nodes);

}  // namespace pellakin::remote
