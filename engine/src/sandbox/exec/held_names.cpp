#include "engine/src/sandbox/exec/held_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellakin::sandbox_exec {

namespace {

struct Kept {
  HeldNames names;
  bool any = false;
};

Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

bool HeldNames::holds(std::string_view path) const {
  if (marks_.empty() || path.empty() || path.front() != '/') return false;
  for (const std::string_view asked = path;;) {
    if (auto it = marks_.find(path); it != marks_.end()) return it->second && (path == asked || !alone_.contains(path));
    if (path == "/") return false;
    const auto slash = path.rfind('/');
    path = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  }
}

bool HeldNames::holds_below(std::string_view path) const {
  if (in_place_.empty() || path.empty() || path.front() != '/') return false;
  const std::string prefix = path == "/" ? std::string("/") : std::string(path) + "/";
  const auto it = in_place_.lower_bound(prefix);
  return it != in_place_.end() && it->starts_with(prefix);
}

bool HeldNames::holds_named_below(std::string_view path, std::string_view name) const {
  if (path.empty() || path.front() != '/' || name.empty()) return false;
  const std::string prefix = path == "/" ? std::string("/") : std::string(path) + "/";
  const std::string last = "/" + std::string(name);
  const auto named = [&](const std::string& held) { return held.size() > prefix.size() && held.ends_with(last); };
  // A held folder holds every name below it, whatever its last; one its read-only mount still
  // covers takes no socket anyway.
  const auto folder = [](const std::string& held) {
    struct stat st {};
    return ::lstat(held.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::faccessat(AT_FDCWD, held.c_str(), W_OK, AT_EACCESS) == 0;
  };
  for (auto it = marks_.lower_bound(prefix); it != marks_.end() && it->first.starts_with(prefix); ++it)
    if (it->second && (named(it->first) || folder(it->first))) return true;
  for (auto it = in_place_.lower_bound(prefix); it != in_place_.end() && it->starts_with(prefix); ++it)
    if (named(*it)) return true;
  return false;
}

void keep_held_names(const HeldNames& names) {
  kept().names = names;
  kept().any = false;
  for (const auto& [path, held] : names.marks()) kept().any = kept().any || held;
}

bool walls_hold_names() { return kept().any; }

bool held_by_walls(std::string_view path) { return kept().names.holds(path); }

bool held_below_by_walls(std::string_view path) { return kept().names.holds_below(path); }

bool held_named_below_by_walls(std::string_view path, std::string_view name) {
  return kept().names.holds_named_below(path, name);
}

}  // namespace pellakin::sandbox_exec
