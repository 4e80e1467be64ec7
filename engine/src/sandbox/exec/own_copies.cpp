#include "engine/src/sandbox/exec/own_copies.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>
#include <fmt/format.h>

namespace pellakin::sandbox_exec {

namespace {

constexpr std::size_t kCopyLimit = 64 << 20;

// The user's MCP servers in claude's state file (at its top and under each project's
// "mcpServers") hold their keys in "env" and "headers": a run's copy keeps every server and every
// name, each of those values the empty text. The run's claude takes its servers from the engine
// alone; a claude the run starts itself finds the user's servers without their keys.
class ServerSecrets {
 public:
  explicit ServerSecrets(std::string_view text) : t_(text) {}

  // The text with those values emptied; nothing where it is no JSON this reader follows.
  std::optional<std::string> blanked() {
    space();
    if (!value(In::plain, 0)) return std::nullopt;
    space();
    if (i_ != t_.size()) return std::nullopt;
    std::string out;
    std::size_t at = 0;
    for (const auto& [from, to] : blank_) {
      out.append(t_.substr(at, from - at));
      out += "\"\"";
      at = to;
    }
    out.append(t_.substr(at));
    return out;
  }

 private:
  enum class In { plain, servers, server, secrets };
  static constexpr int kDeepest = 256;

  char at() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    space();
    if (at() != c) return false;
    ++i_;
    return true;
  }
  // A string; `raw` gets what lies between its quotes, escapes unread.
  bool string(std::string_view* raw = nullptr) {
    if (at() != '"') return false;
    const std::size_t from = ++i_;
    while (i_ < t_.size() && t_[i_] != '"') {
      if (static_cast<unsigned char>(t_[i_]) < 0x20) return false;
      i_ += t_[i_] == '\\' ? 2 : 1;
    }
    if (i_ >= t_.size()) return false;
    if (raw) *raw = t_.substr(from, i_ - from);
    ++i_;
    return true;
  }
  bool scalar() {
    const std::size_t from = i_;
    while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '-' || t_[i_] == '+' ||
                              t_[i_] == '.'))
      ++i_;
    return i_ > from;
  }
  bool value(In in, int depth) {
    if (depth > kDeepest) return false;
    space();
    switch (at()) {
      case '{': return object(in, depth);
      case '[': return array(depth);
      case '"': return string();
      default: return scalar();
    }
  }
  bool array(int depth) {
    ++i_;
    if (take(']')) return true;
    do {
      if (!value(In::plain, depth + 1)) return false;
    } while (take(','));
    return take(']');
  }
  bool object(In in, int depth) {
    ++i_;
    if (take('}')) return true;
    do {
      std::string_view key;
      space();
      if (!string(&key) || !take(':')) return false;
      In inner = In::plain;
      if (in == In::servers) inner = In::server;
      else if (in == In::server && (key == "env" || key == "headers")) inner = In::secrets;
      else if (in != In::secrets && key == "mcpServers") inner = In::servers;
      space();
      const std::size_t from = i_;
      if (!value(in == In::secrets ? In::plain : inner, depth + 1)) return false;
      if (in == In::secrets) blank_.emplace_back(from, i_);
    } while (take(','));
    return take('}');
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> blank_;
};

// What the program's copy of `path` holds. Only claude's state file holds servers; one that does
// not read as JSON is given as an empty object, so none of its keys reaches the run.
std::string copy_text(const std::string& path, std::string text) {
  if (!path.ends_with("/.claude.json") || text.find("\"mcpServers\"") == std::string::npos) return text;
  if (auto blanked = ServerSecrets(text).blanked()) return std::move(*blanked);
  return "{}";
}

Result<std::string> read_regular(const std::string& path, bool& present) {
  present = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::string();
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kCopyLimit) break;
  }
  int e = errno;
  ::close(fd);
  if (n < 0) return failf("cannot read {}: {}", path, std::strerror(e));
  if (text.size() > kCopyLimit) return failf("cannot copy {}: larger than {} bytes", path, kCopyLimit);
  present = true;
  return text;
}

Status copy_over(const std::string& path, const std::string& text) {
  int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (fs < 0) return failf("cannot make a copy of {}: {}", path, std::strerror(errno));
  bool made = ::fsconfig(fs, FSCONFIG_SET_STRING, "size", fmt::format("{}", text.size() + (1 << 20)).c_str(), 0) == 0 &&
              ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
  int mnt = made ? ::fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC) : -1;
  int e = errno;
  ::close(fs);
  if (mnt < 0) return failf("cannot make a copy of {}: {}", path, std::strerror(e));
  Status result;
  int f = ::openat(mnt, "copy", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  bool written = f >= 0 && ::write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  e = errno;
  if (f >= 0) ::close(f);
  int tree = written ? ::open_tree(mnt, "copy", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC) : -1;
  if (tree < 0 || ::move_mount(tree, "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    if (tree >= 0) e = errno;
    result = failf("cannot make a copy of {}: {}", path, std::strerror(e));
  }
  if (tree >= 0) ::close(tree);
  ::close(mnt);
  return result;
}

}  // namespace

Status give_own_copy(const std::string& path) {
  bool present = false;
  auto text = read_regular(path, present);
  if (!text) return std::unexpected(text.error());
  if (!present) return {};
  return copy_over(path, copy_text(path, std::move(*text)));
}

}  // namespace pellakin::sandbox_exec
