#include "engine/src/sandbox/paths.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace pellakin::sandbox {

namespace {

std::optional<std::string> real_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

// Splits at the last slash: "/a/b" -> ("/a", "b"), "/a" -> ("/", "a"), "a" -> ("", "a").
std::pair<std::string, std::string> split_last(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {"", p};
  std::string head = slash == 0 ? "/" : p.substr(0, slash);
  return {head, p.substr(slash + 1)};
}

}  // namespace

std::string canonicalize_lenient(const std::string& path) {
  if (auto r = real_path(path)) return *r;
  std::vector<std::string> missing;
  std::string current = path;
  while (true) {
    auto [head, tail] = split_last(current);
    if (head.empty() || head == current) return path;
    missing.push_back(tail);
    if (auto r = real_path(head)) {
      std::string out = *r;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (it->empty()) continue;
        out = join_path(out, *it);
      }
      return out;
    }
    current = head;
  }
}

std::optional<std::string> canonicalize_or_parent(const std::string& path) {
  if (same_path(path, "/")) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return canonicalize_lenient(path);
  auto parent = parent_folder(path);
  if (!parent) return std::nullopt;
  return canonicalize_lenient(*parent);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(i, next - i);
    // "." inside a path names the same folder; a leading one is kept, as a relative start.
    if (!part.empty() && !(part == "." && !parts.empty())) parts.emplace_back(part);
    i = next + 1;
  }
  return parts;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_within(std::string_view path, std::string_view folder) {
  auto p = path_components(path);
  auto f = path_components(folder);
  if (f.size() > p.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (p[i] != f[i]) return false;
  }
  return true;
}

std::optional<std::string> parent_folder(std::string_view path) {
  auto parts = path_components(path);
  if (parts.size() <= 1) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i == 0 && parts[0] == "/") {
      out = "/";
      continue;
    }
    out = out.empty() ? parts[i] : join_path(out, parts[i]);
  }
  return out;
}

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string normalize_lexically(std::string_view path) {
  std::vector<std::string> kept;
  bool absolute = !path.empty() && path.front() == '/';
  for (auto& part : path_components(path)) {
    if (part == "/" || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (const auto& part : kept) out = out.empty() ? part : join_path(out, part);
  return out.empty() ? "." : out;
}

}  // namespace pellakin::sandbox
