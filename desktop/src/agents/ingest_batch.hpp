#pragma once
// What one ingest pass hands the tracker thread: per file the new events and usage, the new read
// position and the facts that file the session; the files gone; and the pass's view of the files,
// which the tracker keeps for the next pass.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/agents/agent_event.hpp"

namespace pellakin::desktop::agents {

enum class SessionSource { claude, codex };
inline const char* source_text(SessionSource s) { return s == SessionSource::claude ? "claude" : "codex"; }

// Token usage of one assistant message; equal source and key describe the same message.
struct AgentUsageRecord {
  std::string msg_key;
  std::optional<std::string> model, cwd, speed, tier, geo;
  int64_t ts_ms = 0;
  int64_t input = 0, output = 0, cache_w5m = 0, cache_w1h = 0, cache_read = 0;
};

// The facts later lines of a file inherit.
struct SessionState {
  std::string name;
  std::optional<std::string> cwd, git_branch, session_id, entrypoint, version, model;
  bool is_sidechain = false;
  bool user_message_seen = false;
};

struct IngestedFile {
  std::string path;
  std::string agent_id;
  std::vector<AgentEvent> events;
  std::vector<AgentUsageRecord> usage;
  std::optional<std::string> folder_session, session_id, entrypoint, version;
  bool is_sidechain = false;
  std::optional<std::string> head_hash;  // 8 bytes
  int64_t dev = 0, inode = 0;
  int64_t from_offset = 0, new_offset = 0, size = 0;
  SessionSource source = SessionSource::claude;
  bool from_import = false;
  bool reset = false;
};

// One stored cursor, as the tracker reads them back.
struct KnownFile {
  int64_t dev = 0, inode = 0, offset = 0, size = 0;
  std::string path;
  std::optional<std::string> head_hash;
  bool from_import = false;
  std::optional<std::string> last_cwd, last_model;
  bool had_user_message = false;  // Codex: a prompt came from a user_message event
};

struct FileKey {
  int64_t dev = 0, inode = 0;
  auto operator<=>(const FileKey&) const = default;
};

struct IngestCursor {
  std::string path;
  std::optional<std::string> head_hash;
  int64_t offset = 0, size = 0;
  bool from_import = false;
  bool skip_to_lf = false;  // the offset lies inside an over-long line: skip to its end first
  bool status_failed = false;  // listed but its status could not be read on the last pass
};

struct IngestState {
  std::map<FileKey, IngestCursor> cursors;
  std::map<FileKey, SessionState> sessions;
};

struct IngestBatch {
  uint64_t generation = 0;  // the ingest generation the run started with
  std::vector<IngestedFile> files;
  std::vector<FileKey> gone;
  bool more_to_read = false;
  IngestState state;
};

}  // namespace pellakin::desktop::agents
