#include "engine/src/approvals/paths.hpp"

#include "base/text/split.hpp"

namespace pellakin::approvals {
namespace {

// Components as the path library sees them: an optional root, then the non-empty pieces with
// "." dropped except as the first piece of a relative path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') {
    out.push_back("/");
    path.remove_prefix(1);
  }
  bool first = true;
  for (std::string_view piece : text::split(path, '/')) {
    if (!piece.empty() && (piece != "." || (first && out.empty()))) out.push_back(piece);
    if (!piece.empty()) first = false;
  }
  return out;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> kept;
  for (std::string_view piece : text::split(path, '/')) {
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

bool path_eq(std::string_view a, std::string_view b) { return a == b || components(a) == components(b); }

bool path_starts_with(std::string_view path, std::string_view parent) {
  auto p = components(path);
  auto q = components(parent);
  if (q.size() > p.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

bool is_strictly_inside(std::string_view path, std::string_view parent) {
  return path_starts_with(path, parent) && !path_eq(path, parent);
}

std::size_t path_component_count(std::string_view path) { return components(path).size(); }

std::string join_path(std::string_view base, std::string_view rest) {
  if (!rest.empty() && rest[0] == '/') return std::string(rest);
  std::string out(base);
  if (rest.empty()) return out;
  if (!out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

bool is_assignment_word(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string_view program_name(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::vector<std::string_view> positional_words(std::span<const std::string> words) {
  std::vector<std::string_view> out;
  for (const auto& w : words) {
    if (w.empty() || w[0] != '-') out.push_back(w);
  }
  return out;
}

bool short_flag_has(std::string_view word, char letter) {
  return word.starts_with('-') && !word.starts_with("--") && word.find(letter) != std::string_view::npos;
}

}  // namespace pellakin::approvals
