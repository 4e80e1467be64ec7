#include "engine/src/coding_git/tracking_refs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs/fd.hpp"
#include "base/text/line_split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_runner.hpp"

namespace pellakin::coding_git {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTrackingPrefix = "refs/remotes/";
constexpr std::string_view kTrackingLink = "link";
// A remote that does not answer within it counts as one that cannot be asked.
constexpr auto ls_remote_limit = 20s;

// The whole plain file `name` in `dir`, never through a link.
std::optional<std::string> tracking_file(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The loose refs below the folder `dir` (named `prefix`), walked without following a link; git's
// lock files are none.
void loose_tracking_refs(int dir, const std::string& prefix, TrackingRefs& out, int depth = 0) {
  if (depth > 64) return;
  const int listed_fd = ::dup(dir);
  DIR* listing = listed_fd < 0 ? nullptr : ::fdopendir(listed_fd);
  if (!listing) {
    if (listed_fd >= 0) ::close(listed_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != ".." && !n.ends_with(".lock")) names.emplace_back(n);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string ref = prefix + name;
    if (S_ISLNK(st.st_mode)) {
      out[ref] = std::string(kTrackingLink);
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) loose_tracking_refs(sub.get(), ref + "/", out, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      const std::string text = tracking_file(dir, name.c_str()).value_or("");
      out[ref] = std::string(text::trim(std::string_view(text).substr(0, text.find('\n'))));
    }
  }
}

// "origin/main" of "refs/remotes/origin/main".
std::string tracked_name(std::string_view ref) { return std::string(ref.substr(kTrackingPrefix.size())); }

std::string tracked_names(const std::vector<std::string>& refs) {
  std::vector<std::string> names;
  for (const auto& r : refs) names.push_back(tracked_name(r));
  if (names.size() == 1) return names.front();
  return fmt::format("{} and {}", fmt::join(names.begin(), names.end() - 1, ", "), names.back());
}

// A tracking ref that git's own `remote set-head` leaves: `<remote>/HEAD` naming another ref of
// the same remote (which is checked on its own).
bool remote_head_link(std::string_view ref, std::string_view value) {
  if (!ref.ends_with("/HEAD") || !value.starts_with("ref: ")) return false;
  const std::string_view folder = ref.substr(0, ref.size() - 4);
  const std::string_view target = value.substr(5);
  return target.starts_with(folder) && target != ref && target.find("..") == std::string_view::npos;
}

struct AskedOfRemote {
  std::string remote, source;  // the remote and its ref that the tracking ref stands for
};

// Each of `refs` set back to its value in `at_start` (taken out where it had none), never
// through a symbolic ref the run made; those put back.
rt::Task<std::vector<std::string>> put_back_refs(std::string folder, std::vector<std::string> leading, TrackingRefs at_start,
                                            std::vector<std::string> refs) {
  std::vector<std::string> done;
  for (const auto& name : refs) {
    auto it = at_start.find(name);
    std::vector<std::string> args;
    if (it == at_start.end()) {
      args = {"update-ref", "--no-deref", "-d", name};
    } else if (it->second.starts_with("ref: ")) {
      args = {"symbolic-ref", "-m", "put back after a run", name, it->second.substr(5)};
    } else if (full_object_id(it->second)) {
      args = {"update-ref", "--no-deref", "-m", "put back after a run", name, it->second};
    } else {
      continue;
    }
    auto running = git_output(folder, leading, std::move(args));
    auto ran = co_await std::move(running);
    if (ran && ran->success()) done.push_back(name);
  }
  co_return done;
}

}  // namespace

std::optional<TrackingRefs> tracking_refs_in(const std::string& common_dir) {
  UniqueFd common(::open(common_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!common) return std::nullopt;
  struct stat st {};
  if (::fstatat(common.get(), "reftable", &st, AT_SYMLINK_NOFOLLOW) == 0) return std::nullopt;
  TrackingRefs out;
  if (auto packed = tracking_file(common.get(), "packed-refs")) {
    for (std::string_view line : text::split_lines(*packed)) {
      if (line.empty() || line.front() == '#' || line.front() == '^') continue;
      const auto space = line.find(' ');
      if (space == std::string_view::npos) continue;
      const std::string_view name = text::trim(line.substr(space + 1));
      if (name.starts_with(kTrackingPrefix)) out[std::string(name)] = std::string(line.substr(0, space));
    }
  }
  UniqueFd remotes(::openat(common.get(), "refs/remotes", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (remotes) loose_tracking_refs(remotes.get(), std::string(kTrackingPrefix), out);
  return out;
}

std::optional<std::string> refspec_source_of(std::string_view refspec, std::string_view tracking) {
  if (refspec.starts_with('+')) refspec.remove_prefix(1);
  if (refspec.starts_with('^')) return std::nullopt;
  const auto colon = refspec.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view source = refspec.substr(0, colon), destination = refspec.substr(colon + 1);
  const auto star = destination.find('*');
  if (star == std::string_view::npos) {
    if (destination != tracking || source.find('*') != std::string_view::npos) return std::nullopt;
    return std::string(source);
  }
  const std::string_view head = destination.substr(0, star), tail = destination.substr(star + 1);
  const auto source_star = source.find('*');
  if (source_star == std::string_view::npos || tracking.size() < head.size() + tail.size() ||
      !tracking.starts_with(head) || !tracking.ends_with(tail))
    return std::nullopt;
  const std::string_view matched = tracking.substr(head.size(), tracking.size() - head.size() - tail.size());
  if (matched.empty()) return std::nullopt;
  return fmt::format("{}{}{}", source.substr(0, source_star), matched, source.substr(source_star + 1));
}

rt::Task<std::vector<std::string>> put_back_unheld_tracking_refs(std::string folder, std::vector<std::string> leading,
                                                                 std::string common_dir, TrackingRefs at_start) {
  std::vector<std::string> lines;
  const std::optional<TrackingRefs> now = tracking_refs_in(common_dir);
  if (!now) co_return lines;
  auto value_in = [](const TrackingRefs& refs, const std::string& name) -> std::optional<std::string> {
    auto it = refs.find(name);
    return it == refs.end() ? std::nullopt : std::optional(it->second);
  };
  std::vector<std::string> moved;
  for (const auto& [name, value] : *now)
    if (value_in(at_start, name) != value) moved.push_back(name);
  for (const auto& [name, value] : at_start)
    if (!now->contains(name)) moved.push_back(name);
  if (moved.empty()) co_return lines;

  // The remotes' fetch refspecs, from the configuration a run cannot write.
  std::vector<std::pair<std::string, std::string>> refspecs;
  std::vector<std::string> config_args = {"config", "-z", "--show-scope", "--get-regexp", R"(^remote\..*\.fetch$)"};
  auto reading = git_output(folder, leading, std::move(config_args));
  auto config = co_await std::move(reading);
  if (config && config->success())
    for (const auto& e : git_config_entries(config->out)) {
      const std::string_view key = e.key;
      if (key.size() > 13) refspecs.emplace_back(std::string(key.substr(7, key.size() - 13)), std::string(e.value));
    }

  std::vector<std::string> unheld, unasked;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> to_ask;  // remote: (ref, source)
  for (const auto& name : moved) {
    const std::optional<std::string> value = value_in(*now, name);
    if (value && !full_object_id(*value)) {
      if (!remote_head_link(name, *value)) unheld.push_back(name);
      continue;
    }
    std::optional<AskedOfRemote> asked;
    for (const auto& [remote, spec] : refspecs)
      if (auto source = refspec_source_of(spec, name)) {
        asked = AskedOfRemote{remote, std::move(*source)};
        break;
      }
    if (!asked) {
      unasked.push_back(name);
      continue;
    }
    to_ask[asked->remote].emplace_back(name, asked->source);
  }
  for (auto& [remote, refs] : to_ask) {
    // As the app's Fetch asks the remote: the engine's own transport and walls.
    const std::string address = (co_await remote_address(folder, leading, remote, false)).value_or(remote);
    process::Command listing = git_transport_command(folder, leading, false, address);
    std::vector<std::string> args = {"ls-remote", "--upload-pack=git-upload-pack", "--", remote};
    for (const auto& [name, source] : refs) args.push_back(source);
    listing.args(args);
    auto listed = co_await process::command_output(std::move(listing), ls_remote_limit);
    if (!listed || !listed->success()) {
      for (const auto& [name, source] : refs) unasked.push_back(name);
      continue;
    }
    std::map<std::string, std::string, std::less<>> held;
    for (std::string_view line : text::split_lines(listed->out)) {
      const auto tab = line.find('\t');
      if (tab != std::string_view::npos) held[std::string(line.substr(tab + 1))] = std::string(line.substr(0, tab));
    }
    for (const auto& [name, source] : refs) {
      auto it = held.find(source);
      const std::optional<std::string> there = it == held.end() ? std::nullopt : std::optional(it->second);
      if (there != value_in(*now, name)) unheld.push_back(name);
    }
  }

  auto restoring = put_back_refs(folder, leading, at_start, std::move(unheld));
  unheld = co_await std::move(restoring);
  auto restoring_unasked = put_back_refs(folder, leading, at_start, std::move(unasked));
  unasked = co_await std::move(restoring_unasked);
  const auto were = [](const std::vector<std::string>& refs) { return refs.size() == 1 ? "it was" : "they were"; };
  if (!unheld.empty())
    lines.push_back(fmt::format(
        "The run moved {} to what the remote does not hold, which would have hidden your unpushed commits from the "
        "status, the Push and pull requests; {} put back where the run found {}.",
        tracked_names(unheld), were(unheld), unheld.size() == 1 ? "it" : "them"));
  if (!unasked.empty())
    lines.push_back(fmt::format(
        "The run moved {}, which the engine could not check with the remote, so {} put back where the run found {} "
        "(a Fetch brings what the remote holds).",
        tracked_names(unasked), were(unasked), unasked.size() == 1 ? "it" : "them"));
  co_return lines;
}

}  // namespace pellakin::coding_git
