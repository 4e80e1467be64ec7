#include "engine/src/sandbox/hidden_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/fs/file_info.hpp"
#include "engine/src/sandbox/exec/policy.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile.hpp"

namespace pellakin::sandbox {

struct RunView::Rules {
  sandbox_exec::Policy policy;
  std::string text;  // the profile read, with its parameters
  std::map<std::string, std::string> params;
};

namespace {

using sandbox_exec::Filter;

// The paths a hiding filter names (a prefix's too, marked): where hidden files can be found.
void hiding_filter_anchors(const Filter& f, std::vector<std::pair<std::string, bool>>& out) {
  switch (f.kind) {
    case Filter::Kind::Subpath:
    case Filter::Kind::Literal:
      out.emplace_back(f.path, false);
      break;
    case Filter::Kind::Prefix:
      out.emplace_back(f.path, true);
      break;
    case Filter::Kind::RequireAll:
      for (const auto& s : f.subs) hiding_filter_anchors(s, out);
      break;
    case Filter::Kind::Regex:
    case Filter::Kind::RequireNot:
      break;
  }
}

std::vector<std::string> hidden_walk_entries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& name : fs::folder_names(folder)) out.push_back(join_path(folder, name));
  return out;
}

bool hidden_walk_is_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hidden_walk_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder only partly hidden holds few entries (the ssh folder): past this many, the walk
// stops and the folder counts as hidden whole.
constexpr std::size_t kPartlyHiddenEntries = 2000;

}  // namespace

RunView::RunView(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}
RunView::~RunView() = default;
RunView::RunView(RunView&&) noexcept = default;
RunView& RunView::operator=(RunView&&) noexcept = default;

Result<RunView> RunView::of(const SandboxRequest& req) {
  // A view is its profile read and nothing else, and reading is most of its making: the last one
  // is kept for the same profile (a turn's checkpoint after it mostly finds the walls of the one
  // before). The profile is built anew each time, from the files as they are now.
  static std::mutex last_lock;
  static std::shared_ptr<const Rules> last;
  SandboxProfile profile = build_sandbox_profile(req);
  std::map<std::string, std::string> params;
  for (const auto& p : profile.params) params.emplace(p.name, p.value);
  {
    std::lock_guard held(last_lock);
    if (last && last->text == profile.text && last->params == params) return RunView(last);
  }
  auto policy = sandbox_exec::read_profile(profile.text, params, false);
  if (!policy) return std::unexpected(policy.error());
  auto rules = std::make_shared<Rules>();
  rules->policy = std::move(*policy);
  rules->text = std::move(profile.text);
  rules->params = std::move(params);
  std::shared_ptr<const Rules> shared = std::move(rules);
  std::lock_guard held(last_lock);
  last = shared;
  return RunView(std::move(shared));
}

bool RunView::hides(std::string_view path) const {
  return !rules_->policy.decide(sandbox_exec::normalize_path(path)).read;
}

std::vector<std::string> RunView::hidden_below(const std::string& folder_given) const {
  const std::string folder = sandbox_exec::normalize_path(folder_given);
  if (hides(folder)) return {folder};
  std::vector<std::pair<std::string, bool>> anchors;
  for (const auto& r : rules_->policy.rules) {
    if (r.allow || !(r.ops & (sandbox_exec::kReadData | sandbox_exec::kReadAll))) continue;
    for (const auto& f : r.filters) hiding_filter_anchors(f, anchors);
  }
  std::vector<std::string> candidates;
  for (const auto& [anchor, prefix] : anchors) {
    if (same_path(anchor, folder) || !path_within(anchor, folder)) continue;
    if (!prefix) {
      if (hidden_walk_exists(anchor)) candidates.push_back(anchor);
      continue;
    }
    auto parent = parent_folder(anchor);
    if (!parent) continue;
    for (auto& entry : hidden_walk_entries(*parent))
      if (entry.starts_with(anchor)) candidates.push_back(std::move(entry));
  }
  std::vector<std::string> hidden;
  std::size_t walked = 0;
  while (!candidates.empty()) {
    std::string path = std::move(candidates.back());
    candidates.pop_back();
    if (hides(path)) {
      hidden.push_back(std::move(path));
    } else if (hidden_walk_is_folder(path)) {
      auto entries = hidden_walk_entries(path);
      walked += entries.size();
      if (walked > kPartlyHiddenEntries) {
        hidden.push_back(std::move(path));
        continue;
      }
      for (auto& e : entries) candidates.push_back(std::move(e));
    }
  }
  std::sort(hidden.begin(), hidden.end());
  std::vector<std::string> out;
  for (auto& h : hidden) {
    if (!out.empty() && path_within(h, out.back())) continue;
    // Reached through a link below the folder: not the folder's own entry (git takes the link
    // itself and names nothing beyond it).
    auto parent = parent_folder(h);
    if (parent && canonicalize_lenient(*parent) != *parent) continue;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace pellakin::sandbox
