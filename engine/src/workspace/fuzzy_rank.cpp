#include "engine/src/workspace/fuzzy_rank.hpp"

#include <algorithm>

#include "base/text/letter_case.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::workspace {

namespace {

bool is_ascii_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(text::next_code_point(s, pos));
  return out;
}

char32_t as_code_point(char c) { return static_cast<unsigned char>(c); }
char32_t as_code_point(char32_t c) { return c; }

bool is_boundary_mark(char32_t c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == '_'; }

// The character before a match at `i` of the listed path opens a word: the start, a separator,
// or a lower-case letter before an upper-case one.
template <class Text>
bool starts_word(const Text& path, std::size_t i) {
  if (i == 0 || i - 1 >= path.size()) return true;
  const char32_t before = as_code_point(path[i - 1]);
  if (is_boundary_mark(before)) return true;
  const char32_t here = i < path.size() ? as_code_point(path[i]) : U' ';
  return text::is_lowercase(before) && text::is_uppercase(here);
}

// The greedy in-order match of the needle's characters with its run and boundary bonuses.
template <class Lower, class Path, class Needle>
std::optional<int64_t> greedy_total(const Lower& lower, const Path& path, const Needle& needle) {
  int64_t total = 0;
  int64_t run = 0;
  std::optional<std::size_t> previous;
  std::size_t from = 0;
  for (auto c : needle) {
    std::size_t i = from;
    while (i < lower.size() && lower[i] != c) ++i;
    if (i >= lower.size()) return std::nullopt;
    if (previous && *previous + 1 == i) {
      ++run;
      total += 9 + std::min<int64_t>(run, 8);
    } else {
      total += 1;
      run = 0;
    }
    if (starts_word(path, i)) total += 6;
    from = i + 1;
    previous = i;
  }
  return total;
}

// The needle's characters in order within the file name, each after the previous match. UTF-8
// is self-synchronising, so finding a character's bytes finds that character.
bool chars_in_order(std::string_view name, std::string_view needle) {
  std::size_t at = 0;
  for (std::size_t pos = 0; pos < needle.size();) {
    const std::size_t start = pos;
    text::next_code_point(needle, pos);
    const std::size_t found = name.find(needle.substr(start, pos - start), at);
    if (found == std::string_view::npos) return false;
    at = found + (pos - start);
  }
  return true;
}

bool has_matching_segment(std::string_view lower, std::string_view needle, std::size_t needle_chars) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t slash = lower.find('/', pos);
    std::string_view segment = lower.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (segment == needle || (needle_chars >= 2 && segment.starts_with(needle))) return true;
    if (slash == std::string_view::npos) return false;
    pos = slash + 1;
  }
}

int64_t slash_count(std::string_view s) { return static_cast<int64_t>(std::count(s.begin(), s.end(), '/')); }

}  // namespace

FileEntry make_file_entry(std::string path) {
  FileEntry entry;
  entry.lower = text::to_lower(path);
  const std::size_t slash = entry.lower.rfind('/');
  entry.name_start = slash == std::string::npos ? 0 : slash + 1;
  entry.ascii = is_ascii_text(path) && is_ascii_text(entry.lower);
  entry.path = std::move(path);
  return entry;
}

std::optional<int64_t> fuzzy_file_score(std::string_view needle, std::size_t needle_chars, const FileEntry& entry) {
  const std::string_view lower = entry.lower;
  const bool ascii_needle = is_ascii_text(needle);
  if (ascii_needle) {
    // Cheap rejection first: most paths of a large list lack one of the needle's bytes.
    std::size_t at = 0;
    for (char c : needle) {
      at = lower.find(c, at);
      if (at == std::string_view::npos) return std::nullopt;
      ++at;
    }
  }
  std::optional<int64_t> total;
  if (entry.ascii && ascii_needle) {
    total = greedy_total(lower, std::string_view(entry.path), needle);
  } else {
    total = greedy_total(code_points(lower), code_points(entry.path), code_points(needle));
  }
  if (!total) return std::nullopt;

  const std::string_view name = lower.substr(entry.name_start);
  if (name == needle) {
    *total += 600;
  } else if (name.starts_with(needle)) {
    *total += 400;
  } else if (name.find(needle) != std::string_view::npos) {
    *total += 300;
  } else if (chars_in_order(name, needle)) {
    *total += 150;
  }
  if (lower.find(needle) != std::string_view::npos) *total += 100;
  if (has_matching_segment(lower, needle, needle_chars)) *total += 80;
  return 4 * *total - static_cast<int64_t>(lower.size() / 4) - 2 * slash_count(lower);
}

std::vector<ScoredFile> rank_workspace_files(const std::vector<FileEntry>& files, std::string_view query,
                                             std::size_t limit) {
  const std::string needle = text::to_lower(text::trim(query));
  const std::size_t needle_chars = text::char_count(needle);
  // Candidates as (score, entry) first: paths are copied only for the returned items.
  struct Candidate {
    int64_t score;
    const FileEntry* entry;
  };
  std::vector<Candidate> candidates;
  if (needle.empty()) {
    candidates.reserve(files.size());
    for (const auto& f : files) candidates.push_back({-slash_count(f.path), &f});
  } else {
    for (const auto& f : files) {
      if (auto score = fuzzy_file_score(needle, needle_chars, f)) candidates.push_back({*score, &f});
    }
  }
  auto before = [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.entry->path < b.entry->path;
  };
  const std::size_t keep = std::min(candidates.size(), std::max<std::size_t>(limit, 1));
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(), before);
  std::vector<ScoredFile> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back({candidates[i].entry->path, candidates[i].score});
  return out;
}

}  // namespace pellakin::workspace
