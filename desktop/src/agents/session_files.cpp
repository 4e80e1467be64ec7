#include "desktop/src/agents/session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "base/text/fnv1a.hpp"
#include "desktop/src/files/disk_files.hpp"

namespace pellakin::desktop::agents {
namespace {

constexpr int64_t kHeadBytes = 4096;

bool ends_with_jsonl(std::string_view name) { return name.size() >= 6 && name.ends_with(".jsonl"); }

bool is_directory(const std::string& path) {
  auto id = file_identity(path);
  return id && id->directory;
}

void walk_subagents(const std::string& folder, const std::string& parent, int depth, std::vector<SessionFile>& out) {
  if (depth >= 3) return;
  for (const auto& name : list_dir_sorted(folder)) {
    const std::string path = folder + "/" + name;
    if (name.starts_with("agent-") && ends_with_jsonl(name))
      out.push_back({path, name.substr(0, name.size() - 6), parent, SessionSource::claude});
    else if (ends_with_jsonl(name))
      continue;
    else if (is_directory(path))
      walk_subagents(path, parent, depth + 1, out);
  }
}

void walk_codex_sessions(const std::string& folder, int depth, std::vector<SessionFile>& out) {
  if (depth >= 5) return;
  for (const auto& name : list_dir_sorted(folder)) {
    const std::string path = folder + "/" + name;
    if (name.size() > 7 && name.starts_with("rollout-") && ends_with_jsonl(name))
      out.push_back({path, "", std::nullopt, SessionSource::codex});
    else if (ends_with_jsonl(name))
      continue;
    else if (is_directory(path))
      walk_codex_sessions(path, depth + 1, out);
  }
}

// Up to `n` bytes from `offset`; none for a non-.jsonl path or a failed read.
std::optional<std::string> read_session_chunk(int fd, int64_t offset, int64_t n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

class SessionFd {
 public:
  explicit SessionFd(const std::string& path)
      : fd_(path.ends_with(".jsonl") ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1) {}
  ~SessionFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SessionFd(const SessionFd&) = delete;
  SessionFd& operator=(const SessionFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> head_hash_of(int fd) {
  if (fd < 0) return std::nullopt;
  auto head = read_session_chunk(fd, 0, kHeadBytes);
  if (!head || static_cast<int64_t>(head->size()) < kHeadBytes) return std::nullopt;
  return head_fingerprint(*head);
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_dev),
                      static_cast<int64_t>(st.st_ino), S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
}

std::vector<std::string> list_dir_sorted(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator listing(folder, ec);
  // A listing that fails part way keeps the names read so far.
  for (; !ec && listing != std::filesystem::directory_iterator(); listing.increment(ec))
    if (auto name = files::entry_name_text(*listing)) names.push_back(std::move(*name));
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<SessionFile> discover_session_files(const std::string& home) {
  std::vector<SessionFile> out;
  const std::string projects = home + "/.claude/projects";
  for (const auto& project : list_dir_sorted(projects)) {
    const std::string project_path = projects + "/" + project;
    if (!is_directory(project_path)) continue;
    for (const auto& name : list_dir_sorted(project_path)) {
      const std::string path = project_path + "/" + name;
      if (ends_with_jsonl(name))
        out.push_back({path, "", name.substr(0, name.size() - 6), SessionSource::claude});
      else if (is_directory(path))
        walk_subagents(path + "/subagents", name, 0, out);
    }
  }
  walk_codex_sessions(home + "/.codex/sessions", 0, out);
  walk_codex_sessions(home + "/.codex/archived_sessions", 0, out);
  return out;
}

std::string head_fingerprint(std::string_view bytes) {
  uint64_t h = text::fnv1a_64(bytes);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((h >> (8 * i)) & 0xFF);
  return out;
}

IngestState ingest_state_from_known(const std::vector<KnownFile>& known) {
  IngestState state;
  for (const auto& k : known) {
    const FileKey key{k.dev, k.inode};
    state.cursors[key] = IngestCursor{k.path, k.head_hash, k.offset, k.size, k.from_import, false};
    SessionState s;
    s.name = file_stem_text(k.path);
    s.cwd = k.last_cwd;
    s.model = k.last_model;
    s.user_message_seen = k.had_user_message;
    state.sessions[key] = std::move(s);
  }
  return state;
}

IngestBatch run_ingest_pass(const std::string& home, IngestState state, uint64_t generation,
                            IngestCounters& counters, const IngestLimits& limits) {
  IngestBatch batch;
  batch.generation = generation;
  std::set<FileKey> seen;
  int64_t consumed = 0;
  for (const auto& file : discover_session_files(home)) {
    auto id = file_identity(file.path);
    if (!id) {
      // A status that fails once (a file being replaced) is not yet a file gone.
      for (auto& [known_key, known] : state.cursors)
        if (known.path == file.path && !known.status_failed) {
          known.status_failed = true;
          seen.insert(known_key);
        }
      continue;
    }
    if (!id->regular) continue;
    const FileKey key{id->dev, id->inode};
    seen.insert(key);
    if (auto known = state.cursors.find(key); known != state.cursors.end()) known->second.status_failed = false;
    const int64_t per_file_limit = std::max(limits.min_file_read, limits.run_budget - consumed);
    auto cursor_it = state.cursors.find(key);
    const IngestCursor* cursor = cursor_it == state.cursors.end() ? nullptr : &cursor_it->second;
    int64_t start = cursor ? cursor->offset : 0;
    const int64_t pending = id->size - std::min(start, id->size);
    // A file that does not fit what is left of the budget is still read in part.
    if (consumed > 0 && pending + consumed > limits.run_budget && limits.run_budget - consumed < limits.min_file_read) {
      batch.more_to_read = true;
      continue;
    }
    if (cursor && id->size == cursor->size && cursor->offset >= id->size && cursor->path == file.path) continue;
    SessionState session;
    if (auto s = state.sessions.find(key); s != state.sessions.end()) session = s->second;
    SessionFd fd(file.path);
    bool reset = false;
    bool skip_to_lf = cursor && cursor->skip_to_lf;
    std::optional<std::string> computed;
    if (cursor && cursor->offset > id->size) {
      reset = true;
    } else if (cursor && cursor->offset >= kHeadBytes && cursor->head_hash) {
      computed = head_hash_of(fd.get());
      if (computed && *computed != *cursor->head_hash) reset = true;
    }
    if (reset) {
      session = SessionState{};
      start = 0;
      skip_to_lf = false;
    }
    const int64_t file_pending = id->size - start;
    if (file_pending > per_file_limit) batch.more_to_read = true;
    if (session.name.empty()) session.name = file_stem_text(file.path);
    // A cursor that never got its fingerprint gets it once the file holds a full head.
    if (!computed && id->size >= kHeadBytes && (start == 0 || (cursor && !cursor->head_hash)))
      computed = head_hash_of(fd.get());

    IngestedFile out;
    out.path = file.path;
    out.agent_id = file.agent_id;
    const bool main_file = file.agent_id.empty();
    const int64_t stop = std::min(start + per_file_limit, id->size);
    int64_t pos = start, committed = start;
    std::string carry;
    uint64_t line_number = 0;
    while (pos < stop && fd.get() >= 0) {
      auto chunk = read_session_chunk(fd.get(), pos, std::min(limits.chunk, stop - pos));
      if (!chunk || chunk->empty()) break;
      const int64_t carry_start = pos - static_cast<int64_t>(carry.size());
      carry += *chunk;
      std::size_t line_start = 0;
      while (true) {
        const auto lf = carry.find('\n', line_start);
        if (lf == std::string::npos) break;
        std::string_view line(carry.data() + line_start, lf - line_start);
        ++line_number;
        if (!skip_to_lf && !line.empty()) {
          if (auto parsed = agent_session_parser(line, file.source, main_file, session, counters, line_number)) {
            out.events.push_back(std::move(parsed->event));
            for (auto& u : parsed->usage) out.usage.push_back(std::move(u));
          }
        }
        skip_to_lf = false;
        line_start = lf + 1;
      }
      carry.erase(0, line_start);
      pos += static_cast<int64_t>(chunk->size());
      if (static_cast<int64_t>(carry.size()) <= limits.longest_line) {
        committed = carry_start + static_cast<int64_t>(line_start);
      } else {
        carry.clear();
        skip_to_lf = true;
        committed = pos;
      }
    }
    if (cursor && !reset && committed <= cursor->offset && cursor->path == file.path) continue;
    std::optional<std::string> stored = computed ? computed : (cursor ? cursor->head_hash : std::nullopt);
    out.folder_session = file.source == SessionSource::claude ? file.folder_session : session.session_id;
    out.session_id = session.session_id;
    out.entrypoint = session.entrypoint;
    out.version = session.version;
    out.is_sidechain = session.is_sidechain || (file.source == SessionSource::claude && !file.agent_id.empty());
    out.head_hash = stored;
    out.dev = key.dev;
    out.inode = key.inode;
    out.from_offset = cursor && !reset ? cursor->offset : 0;
    out.new_offset = committed;
    out.size = id->size;
    out.source = file.source;
    out.reset = reset;
    batch.files.push_back(std::move(out));
    state.sessions[key] = std::move(session);
    state.cursors[key] = IngestCursor{file.path, stored, committed, id->size, false, skip_to_lf};
    consumed += std::max<int64_t>(0, pending);
  }
  for (auto it = state.cursors.begin(); it != state.cursors.end();) {
    if (!it->second.from_import && !seen.contains(it->first)) {
      batch.gone.push_back(it->first);
      state.sessions.erase(it->first);
      it = state.cursors.erase(it);
    } else {
      ++it;
    }
  }
  batch.state = std::move(state);
  return batch;
}

}  // namespace pellakin::desktop::agents
