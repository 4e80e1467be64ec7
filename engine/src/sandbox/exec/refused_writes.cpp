#include "engine/src/sandbox/exec/refused_writes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>

namespace pellakin::sandbox_exec {

namespace {

// Bounds: a run that retries a write thousands of times fills no disk.
constexpr off_t kMostJournalBytes = 1 << 20;
constexpr std::size_t kMostContentBytes = 64 * 1024;
constexpr std::size_t kMostPathsNoted = 512;
// The hidden files a run opened, recorded at its end, are counted apart: a run whose refusals
// filled the bounds above still has them told. The home's credential files are a few dozen.
constexpr std::size_t kMostHiddenReadsNoted = 64;

int g_journal = -1;
// The keeper's process id as the engine knows it (its child's): every run of an agent in one folder
// shares the journal and sees every look at it, so each answer says whose walls gave it.
pid_t g_keeper = 0;

bool names_git_configuration(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == "config" || name == "config.worktree" || name == ".gitconfig";
}

std::string content_of(int fd) {
  std::string out;
  char buf[8192];
  for (off_t at = 0; out.size() < kMostContentBytes;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  if (out.size() > kMostContentBytes) out.resize(kMostContentBytes);
  return out;
}

}  // namespace

void open_refusal_journal(const std::string& path) {
  g_journal = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  g_keeper = ::getpid();
}

bool refusal_journal_open() { return g_journal >= 0; }

int watch_journal_looks(int inotify) {
  if (g_journal < 0) return -1;
  return ::inotify_add_watch(inotify, ("/proc/self/fd/" + std::to_string(g_journal)).c_str(), IN_CLOSE_NOWRITE);
}

bool is_walls_refusal(int error) { return error == EROFS || error == EBUSY; }

namespace {

void note(Refused kind, const std::string& path, const std::string* content) {
  // Each path once, but every configuration a rename tried.
  static std::set<std::string> noted, read;
  const bool hidden_read = kind == Refused::hidden_read;
  std::set<std::string>& seen = hidden_read ? read : noted;
  if (!content && (seen.size() >= (hidden_read ? kMostHiddenReadsNoted : kMostPathsNoted) ||
                   !seen.insert(std::string(1, static_cast<char>(kind)) + path).second))
    return;
  const std::size_t content_bytes = content ? content->size() : 0;
  std::string record = std::string(1, static_cast<char>(kind)) + " " + std::to_string(path.size()) + " " +
                       std::to_string(content_bytes) + "\n" + path + (content ? *content : std::string());
  // Under the lock the engine takes to read and empty the journal, so no record falls between
  // the two; one write, since the engine reads whole records only.
  if (::flock(g_journal, LOCK_EX) != 0) return;
  struct stat st {};
  // The engine waits on the answer to its look.
  if (::fstat(g_journal, &st) == 0 && (hidden_read || kind == Refused::looked || st.st_size < kMostJournalBytes))
    (void)!::write(g_journal, record.data(), record.size());
  (void)::flock(g_journal, LOCK_UN);
}

}  // namespace

void note_kept(Refused kind, const std::string& path) {
  if (g_journal < 0 || path.empty()) return;
  note(kind, path, nullptr);
}

void note_still_running(const std::vector<LeftProcess>& left) {
  if (g_journal < 0 || left.empty()) return;
  std::string content;
  for (const auto& p : left) content += std::to_string(p.pid) + '\0' + std::to_string(p.start) + '\0' + p.name + '\0';
  // Named by no path: recorded whole, however often.
  note(Refused::left_running, std::string(), &content);
}

void note_looked() {
  if (g_journal < 0) return;
  // Recorded at every look: each one's answer is waited on.
  const std::string keeper = std::to_string(g_keeper);
  note(Refused::looked, std::string(), &keeper);
}

void note_unkept_ports(const std::vector<uint16_t>& ports) {
  if (g_journal < 0 || ports.empty()) return;
  std::string content;
  for (const uint16_t port : ports) content += std::to_string(port) + '\0';
  note(Refused::unkept_ports, std::string(), &content);
}

void note_refusal(Refused kind, int error, const std::string& path) {
  if (is_walls_refusal(error)) note_kept(kind, path);
}

void note_refused_rename(int error, const std::string& to_path, int from_folder, const std::string& from_name) {
  if (g_journal < 0 || !is_walls_refusal(error) || to_path.empty()) return;
  if (!names_git_configuration(to_path)) return note(Refused::renamed, to_path, nullptr);
  // The run's file is looked at before it is opened: the open of a FIFO would wake its writer, and
  // a device's may act.
  std::string text;
  const int moved = ::openat(from_folder, from_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (moved >= 0 && ::fstat(moved, &st) == 0 && S_ISREG(st.st_mode)) {
    const int readable =
        ::open(("/proc/self/fd/" + std::to_string(moved)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (readable >= 0) {
      text = content_of(readable);
      ::close(readable);
    }
  }
  if (moved >= 0) ::close(moved);
  note(Refused::renamed, to_path, &text);
}

}  // namespace pellakin::sandbox_exec
