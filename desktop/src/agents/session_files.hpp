#pragma once
// Finding the coding assistants' session files under the home folder (listings and status only;
// symbolic links are never followed), and the one pass that reads what they gained.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/agents/ingest_batch.hpp"
#include "desktop/src/agents/session_parser.hpp"

namespace pellakin::desktop::agents {

struct SessionFile {
  std::string path;
  std::string agent_id;
  std::optional<std::string> folder_session;
  SessionSource source = SessionSource::claude;
};

struct FileIdentity {
  int64_t size = 0, dev = 0, inode = 0;
  bool regular = false, directory = false;
};

// lstat of the path itself.
std::optional<FileIdentity> file_identity(const std::string& path);
// Valid UTF-8 entry names in byte order; empty when the folder cannot be listed.
std::vector<std::string> list_dir_sorted(const std::string& folder);
// Claude files first (subagent files where their folder sorts), then Codex sessions, then archived.
std::vector<SessionFile> discover_session_files(const std::string& home);

// FNV-1a 64 of the bytes, least significant byte first.
std::string head_fingerprint(std::string_view bytes);

// The pass's budget and limits; tests shrink them to keep fixtures small.
struct IngestLimits {
  int64_t run_budget = 50'331'648;
  int64_t min_file_read = 1'048'576;
  int64_t chunk = 1'048'576;
  int64_t longest_line = 8'388'608;
};

// One pass over every session file from the previous pass's view.
IngestBatch run_ingest_pass(const std::string& home, IngestState state, uint64_t generation,
                            IngestCounters& counters, const IngestLimits& limits = {});
// The view rebuilt from the stored cursors.
IngestState ingest_state_from_known(const std::vector<KnownFile>& known);

}  // namespace pellakin::desktop::agents
