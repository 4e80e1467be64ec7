#include "engine/src/pipeline/shell_scan.hpp"

#include <charconv>
#include <system_error>

#include "base/regex/regex.hpp"

namespace pellakin::pipeline {

namespace stdfs = std::filesystem;

std::vector<std::string> skip_command_prefix(const std::vector<std::string>& words) {
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty()) break;
    bool assignment = w.find('=') != std::string::npos && w[0] != '-' && w[0] != '/';
    bool wrapper = w == "command" || w == "sudo" || w == "exec" || w == "time" || w == "nohup";
    if (!assignment && !wrapper) break;
  }
  return {words.begin() + static_cast<std::ptrdiff_t>(i), words.end()};
}

std::optional<stdfs::path> expand_home_word(std::string_view word, const stdfs::path& home) {
  if (word == "~" || word == "$HOME" || word == "${HOME}") return home;
  for (std::string_view lead : {"~/", "$HOME/", "${HOME}/"}) {
    if (word.starts_with(lead)) return home / stdfs::path(std::string(word.substr(lead.size())));
  }
  if (word.find('$') != std::string_view::npos || word.starts_with('~') || word.find('*') != std::string_view::npos ||
      word.find('`') != std::string_view::npos) {
    return std::nullopt;
  }
  return stdfs::path(std::string(word));
}

namespace {

std::optional<stdfs::path> joined_word(std::string_view word, const stdfs::path& cwd, const stdfs::path& home) {
  auto expanded = expand_home_word(word, home);
  if (!expanded) return std::nullopt;
  return expanded->is_relative() ? cwd / *expanded : *expanded;
}

bool is_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

}  // namespace

std::optional<stdfs::path> resolve_folder_word(std::string_view word, const stdfs::path& cwd, const stdfs::path& home) {
  auto path = joined_word(word, cwd, home);
  if (!path) return std::nullopt;
  std::error_code ec;
  bool dotdot = false;
  for (const auto& part : *path) dotdot = dotdot || part == "..";
  if (dotdot && !stdfs::exists(stdfs::symlink_status(*path, ec))) return std::nullopt;
  stdfs::path probe = *path;
  stdfs::path canonical;
  for (;;) {
    canonical = stdfs::canonical(probe, ec);
    if (!ec) break;
    stdfs::path parent = probe.parent_path();
    if (parent.empty() || parent == probe) return std::nullopt;
    probe = parent;
  }
  if (is_folder(canonical)) return canonical;
  std::error_code fec;
  if (stdfs::is_regular_file(canonical, fec) && is_folder(canonical.parent_path())) return canonical.parent_path();
  return std::nullopt;
}

std::optional<stdfs::path> resolve_existing_folder(std::string_view word, const stdfs::path& cwd,
                                                   const stdfs::path& home) {
  auto path = joined_word(word, cwd, home);
  if (!path) return std::nullopt;
  std::error_code ec;
  auto canonical = stdfs::canonical(*path, ec);
  if (ec || !is_folder(canonical)) return std::nullopt;
  return canonical;
}

void add_folder_flag(FolderFlags& list, const stdfs::path& folder, uint8_t flags) {
  for (auto& [path, bits] : list) {
    if (path == folder) {
      bits |= flags;
      return;
    }
  }
  list.emplace_back(folder, flags);
}

namespace {
const Regex& pr_address_pattern() {
  static const Regex pattern =
      Regex::fixed(R"(https://github\.com/([A-Za-z0-9_.\-]+)/([A-Za-z0-9_.\-]+)/pull/([0-9]+))");
  return pattern;
}
}  // namespace

std::vector<PrAddress> find_pr_addresses(std::string_view text) {
  std::vector<PrAddress> found;
  for (const auto& m : pr_address_pattern().find_all(text)) {
    std::string_view digits = m.group(text, 3);
    uint64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    found.push_back({std::string(m.group(text, 1)) + "/" + std::string(m.group(text, 2)), number});
  }
  return found;
}

std::optional<int> pr_action_rank(std::string_view action) {
  if (action == "opened") return 1;
  if (action == "closed") return 2;
  if (action == "merged") return 3;
  return std::nullopt;
}

}  // namespace pellakin::pipeline
