#include "engine/src/sandbox/exec/held_names.hpp"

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
  for (;;) {
    if (auto it = marks_.find(path); it != marks_.end()) return it->second;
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

void keep_held_names(const HeldNames& names) {
  kept().names = names;
  kept().any = false;
  for (const auto& [path, held] : names.marks()) kept().any = kept().any || held;
}

bool walls_hold_names() { return kept().any; }

bool held_by_walls(std::string_view path) { return kept().names.holds(path); }

bool held_below_by_walls(std::string_view path) { return kept().names.holds_below(path); }

}  // namespace pellakin::sandbox_exec
