#include "engine/src/sandbox/exec/refused_writes.hpp"

#include <fcntl.h>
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

int g_journal = -1;

bool names_git_configuration(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == "config" || name == "config.worktree";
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
}

void note_refusal(Refused kind, int error, const std::string& path, int content) {
  if (g_journal < 0 || (error != EROFS && error != EBUSY) || path.empty()) return;
  // Each path once, but every configuration a rename tried.
  static std::set<std::string> noted;
  const bool with_content = content >= 0 && kind == Refused::renamed && names_git_configuration(path);
  if (!with_content && (noted.size() >= kMostPathsNoted || !noted.insert(std::string(1, static_cast<char>(kind)) + path).second))
    return;
  struct stat st {};
  if (::fstat(g_journal, &st) != 0 || st.st_size >= kMostJournalBytes) return;
  const std::string text = with_content ? content_of(content) : std::string();
  std::string record = std::string(1, static_cast<char>(kind)) + " " + std::to_string(path.size()) + " " +
                       std::to_string(text.size()) + "\n" + path + text;
  // One write: the engine reads whole records only.
  (void)!::write(g_journal, record.data(), record.size());
}

}  // namespace pellakin::sandbox_exec
