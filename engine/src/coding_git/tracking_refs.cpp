#include "engine/src/coding_git/tracking_refs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/fs/beneath.hpp"
#include "base/fs/fd.hpp"
#include "base/text/first_names.hpp"
#include "base/text/length_fields.hpp"
#include "base/text/line_split.hpp"
#include "base/text/shell_word.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_transport.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/text_rules.hpp"

namespace pellakin::coding_git {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTrackingPrefix = "refs/remotes/";
constexpr std::string_view kTrackingLink = "link";
constexpr std::string_view kTrackingOther = "other";
constexpr std::string_view kTrackingBytes = "bytes:";
// The stored start record's marks, each the value of a pair with an empty name.
constexpr std::string_view kStoredTrackingUnread = "tracking unread";
constexpr std::string_view kStoredReplacements = "refs/replace/";
// The remotes that do not answer within it, all asked together, count as ones that cannot be asked.
constexpr auto ls_remote_limit = 10s;
// A loose ref is one line; `packed-refs` one line a ref.
constexpr std::size_t kMostLooseBytes = 4096;
constexpr std::size_t kMostPackedBytes = 64 << 20;
// Asked of a remote by name up to this many; more and its whole list is read.
constexpr std::size_t kMostPatterns = 64;
// Named in the chat's line; the rest are counted.
constexpr std::size_t kMostNamed = 3;

using TrackingRead = RefsRead;

}  // namespace

std::string loose_ref_value(std::string_view text) {
  if (text.ends_with('\n') && text.find('\n') == text.size() - 1) {
    const std::string_view line = text.substr(0, text.size() - 1);
    if (full_object_id(line) || line.starts_with("ref: ")) return std::string(line);
  }
  return fmt::format("{}{}", kTrackingBytes, text);
}

namespace {

// The loose refs below the folder `dir` (named `prefix`), walked without following a link and
// without opening what is no plain file; git's lock files are none.
void loose_tracking_refs(int dir, const std::string& prefix, TrackingRead& out, int depth = 0) {
  if (depth > 64 || out.cut) return;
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
    if (out.refs.size() >= most_tracking_refs) {
      out.cut = true;
      return;
    }
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string ref = prefix + name;
    if (S_ISLNK(st.st_mode)) {
      out.refs[ref] = std::string(kTrackingLink);
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) loose_tracking_refs(sub.get(), ref + "/", out, depth + 1);
    } else if (S_ISREG(st.st_mode)) {
      out.refs[ref] = loose_ref_value(git_file_start(dir, name, kMostLooseBytes).value_or(std::string()));
    } else {
      out.refs[ref] = std::string(kTrackingOther);
    }
  }
}

// The refs below `prefixes` in `packed-refs` as git reads the file: lines end at "\n" only and a
// name is the rest of its line as it stands. A line git would not read, or a name listed twice,
// is marked.
void packed_tracking_refs(std::string_view text, const std::vector<std::string_view>& prefixes, TrackingRead& out) {
  if (text.size() > kMostPackedBytes) {
    out.cut = true;
    text = text.substr(0, kMostPackedBytes);
  }
  std::set<std::string, std::less<>> seen;
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const bool header = first && line.starts_with('#');
    first = false;
    if (header || line.starts_with('^')) continue;
    const auto space = line.find(' ');
    const std::string_view name = space == std::string_view::npos ? line : line.substr(space + 1);
    if (std::ranges::none_of(prefixes, [&](std::string_view p) { return name.starts_with(p); })) continue;
    const std::string_view id = line.substr(0, space);
    std::string value = full_object_id(id) && end != std::string_view::npos
                            ? std::string(id)
                            : fmt::format("{}{}", kTrackingBytes, line);
    if (!seen.emplace(name).second) value = fmt::format("{}listed twice", kTrackingBytes);
    out.refs[std::string(name)] = std::move(value);
  }
}

std::optional<TrackingRead> read_tracking_refs(const std::string& common_dir) {
  return refs_below(common_dir, {kTrackingPrefix});
}

// "origin/main" of "refs/remotes/origin/main".
std::string tracked_name(std::string_view ref) { return std::string(ref.substr(kTrackingPrefix.size())); }

// The refs for the chat: only names fit to show, a few, the rest counted.
std::string tracked_names(const std::vector<std::string>& refs) {
  text::FirstNames listed{kMostNamed};
  for (const auto& r : refs)
    if (updatable_name(r)) listed.add(tracked_name(r));
    else ++listed.more;
  const auto& names = listed.names;
  if (names.empty()) return listed.more == 1 ? "a remote-tracking ref" : fmt::format("{} remote-tracking refs", listed.more);
  if (listed.more > 0) return listed.text();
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

// The entry `ref` the run left that is no file, nor folder, nor link (a pipe git would wait on):
// taken out by the engine itself.
void remove_other_entry(const std::string& common_dir, std::string_view ref) {
  UniqueFd common(::open(common_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto slash = ref.rfind('/');
  if (!common || slash == std::string_view::npos) return;
  auto folder = fs::open_folder_beneath(common.get(), ref.substr(0, slash), false);
  if (!folder) return;
  const std::string last(ref.substr(slash + 1));
  struct stat st {};
  if (::fstatat(folder->get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
    ::unlinkat(folder->get(), last.c_str(), 0);
}

struct AskedOfRemote {
  std::string remote, source;  // the remote and its ref that the tracking ref stands for
};

struct RemoteAnswer {
  std::vector<std::string> unheld, unasked;
  std::string address;               // where git took the remote to be
  std::vector<std::string> sources;  // each unheld one's ref on the remote
};

// Asks `remote` for the sources of `refs` (tracking ref, source) and tells which it does not hold
// as the value in `now`, or could not be asked by `deadline`.
rt::Task<void> ask_remote(const std::string& folder, const std::vector<std::string>& leading, std::string remote,
                          std::vector<std::pair<std::string, std::string>> refs, const TrackingRefs& now,
                          std::chrono::steady_clock::time_point deadline, RemoteAnswer& answer) {
  // As the app's Fetch asks the remote: the engine's own transport and walls.
  auto addressing = remote_address(folder, leading, remote, false);
  const std::string address = (co_await std::move(addressing)).value_or(remote);
  answer.address = address;
  process::Command listing = git_transport_command(folder, leading, false, address);
  std::vector<std::string> args = {"ls-remote", "--upload-pack=git-upload-pack", "--", remote};
  if (refs.size() <= kMostPatterns)
    for (const auto& [name, source] : refs) args.push_back(source);
  listing.args(args);
  const auto left = git_time_left(deadline, ls_remote_limit);
  auto running = process::command_output(std::move(listing), left);
  auto listed = co_await std::move(running);
  if (left.count() == 0 || !listed || !listed->success()) {
    for (const auto& [name, source] : refs) answer.unasked.push_back(name);
    co_return;
  }
  std::map<std::string, std::string, std::less<>> held;
  for (std::string_view line : text::split_lines(listed->out)) {
    const auto tab = line.find('\t');
    if (tab != std::string_view::npos) held[std::string(line.substr(tab + 1))] = std::string(line.substr(0, tab));
  }
  for (const auto& [name, source] : refs) {
    auto it = held.find(source);
    auto value = now.find(name);
    if (it == held.end() || value == now.end() || it->second != value->second) {
      answer.unheld.push_back(name);
      answer.sources.push_back(source);
    }
  }
}

}  // namespace

rt::Task<std::vector<std::string>> put_back_refs(std::string folder, std::vector<std::string> leading,
                                                 std::string common_dir, const TrackingRefs& at_start,
                                                 const TrackingRefs& now, std::vector<std::string> refs,
                                                 std::optional<NestedCheckout> nested) {
  std::vector<std::string> failed, in_transaction, symbolic;
  std::string input;
  for (const auto& name : refs) {
    auto it = at_start.find(name);
    if (!updatable_name(name) || below_what_run_left(now, name) ||
        (it != at_start.end() && !full_object_id(it->second) && !it->second.starts_with("ref: "))) {
      failed.push_back(name);
      continue;
    }
    auto left = now.find(name);
    if (left != now.end() && left->second == kTrackingOther) {
      auto removing = rt::run_blocking([&] { remove_other_entry(common_dir, name); });
      co_await std::move(removing);
    }
    if (it != at_start.end() && it->second.starts_with("ref: ")) {
      symbolic.push_back(name);
      continue;
    }
    input += it == at_start.end() ? fmt::format("delete {}{}{}", name, '\0', '\0')
                                  : fmt::format("update {}{}{}{}{}", name, '\0', it->second, '\0', '\0');
    in_transaction.push_back(name);
  }
  if (!in_transaction.empty()) {
    process::Command command =
        git_read_command(folder, leading, {"update-ref", "--no-deref", "-m", "put back after a run", "-z", "--stdin"});
    if (nested) aim_at_nested(command, *nested);
    auto running = process::command_output(std::move(command), git_query_limit, std::move(input));
    auto ran = co_await std::move(running);
    if (!ran || !ran->success()) failed.insert(failed.end(), in_transaction.begin(), in_transaction.end());
  }
  for (const auto& name : symbolic) {
    process::Command command =
        git_read_command(folder, leading, {"symbolic-ref", "-m", "put back after a run", name, at_start.at(name).substr(5)});
    if (nested) aim_at_nested(command, *nested);
    auto running = process::command_output(std::move(command), git_query_limit);
    auto ran = co_await std::move(running);
    if (!ran || !ran->success()) failed.push_back(name);
  }
  co_return failed;
}

namespace {

// Those of `refs` not in `failed`.
std::vector<std::string> without(std::vector<std::string> refs, const std::vector<std::string>& failed) {
  std::erase_if(refs, [&](const std::string& r) { return std::ranges::find(failed, r) != failed.end(); });
  return refs;
}

}  // namespace

std::optional<RefsRead> refs_below(const std::string& common_dir, const std::vector<std::string_view>& prefixes) {
  UniqueFd common(::open(common_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!common) return std::nullopt;
  RefsRead out;
  if (auto packed = git_file_start(common.get(), "packed-refs", kMostPackedBytes))
    packed_tracking_refs(*packed, prefixes, out);
  for (std::string_view prefix : prefixes)
    if (auto below = fs::open_folder_beneath(common.get(), prefix.substr(0, prefix.size() - 1), false))
      loose_tracking_refs(below->get(), std::string(prefix), out);
  return out;
}

bool below_what_run_left(const TrackingRefs& now, std::string_view ref) {
  for (auto slash = ref.find('/'); slash != std::string_view::npos; slash = ref.find('/', slash + 1)) {
    auto above = now.find(ref.substr(0, slash));
    if (above != now.end() && (above->second == kTrackingLink || above->second == kTrackingOther)) return true;
  }
  return false;
}

bool updatable_name(std::string_view name) {
  return valid_git_ref(name) && name.find("/.") == std::string_view::npos;
}

std::optional<TrackingRefs> tracking_refs_in(const std::string& common_dir) {
  auto read = read_tracking_refs(common_dir);
  if (!read || read->cut) return std::nullopt;
  return std::move(read->refs);
}

rt::Task<std::optional<TrackingRefs>> tracking_refs_at_start(std::string folder, std::vector<std::string> leading,
                                                             std::string common_dir) {
  return refs_at_start(std::move(folder), std::move(leading), std::move(common_dir), {kTrackingPrefix});
}

rt::Task<std::optional<TrackingRefs>> refs_at_start(std::string folder, std::vector<std::string> leading,
                                                    std::string common_dir, std::vector<std::string_view> prefixes) {
  // git takes the format from the configuration (a run cannot write it), not from a folder a run
  // could make; only where there is one is the configuration asked.
  struct stat st {};
  if (::stat((common_dir + "/reftable").c_str(), &st) == 0) {
    auto asking = git_output(folder, leading, {"config", "--get", "extensions.refStorage"});
    auto asked = co_await std::move(asking);
    if (!asked || (asked->success() && text::trim(asked->out) != "files")) co_return std::nullopt;
  }
  auto reading = rt::run_blocking([&] { return refs_below(common_dir, prefixes); });
  auto read = co_await std::move(reading);
  if (!read || !*read || (*read)->cut) co_return std::nullopt;
  co_return std::move((*read)->refs);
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
  auto reading = rt::run_blocking([&] { return read_tracking_refs(common_dir); });
  const auto ran = co_await std::move(reading);
  if (!ran || !*ran) co_return lines;
  const TrackingRead& read = **ran;
  const TrackingRefs& now = read.refs;
  auto value_in = [](const TrackingRefs& refs, const std::string& name) -> std::optional<std::string> {
    auto it = refs.find(name);
    return it == refs.end() ? std::nullopt : std::optional(it->second);
  };
  std::vector<std::string> moved;
  for (const auto& [name, value] : now)
    if (value_in(at_start, name) != value) moved.push_back(name);
  // Past the cut a ref is unread, not gone.
  if (!read.cut)
    for (const auto& [name, value] : at_start)
      if (!now.contains(name)) moved.push_back(name);
  if (read.cut)
    lines.push_back(fmt::format(
        "The run left more than {} remote-tracking refs, more than the engine checks, so the rest were not checked "
        "with the remote (a Fetch brings what the remote holds).",
        most_tracking_refs));
  if (moved.empty()) co_return lines;

  // The remotes' fetch refspecs, from the configuration a run cannot write.
  std::vector<std::pair<std::string, std::string>> refspecs;
  std::vector<std::string> config_args = {"config", "-z", "--show-scope", "--get-regexp", R"(^remote\..*\.fetch$)"};
  auto config_reading = git_output(folder, leading, std::move(config_args));
  auto config = co_await std::move(config_reading);
  if (config && config->success())
    for (const auto& e : git_config_entries(config->out)) {
      const std::string_view key = e.key;
      if (key.size() > 13) refspecs.emplace_back(std::string(key.substr(7, key.size() - 13)), std::string(e.value));
    }

  std::vector<std::string> unheld, unasked;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> to_ask;  // remote: (ref, source)
  for (const auto& name : moved) {
    const std::optional<std::string> value = value_in(now, name);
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
  // The remotes together, under one deadline: a remote that does not answer holds up no other.
  const auto deadline = std::chrono::steady_clock::now() + ls_remote_limit;
  std::vector<RemoteAnswer> answers(to_ask.size());
  std::vector<rt::Task<void>> asking;
  std::size_t at = 0;
  for (auto& [remote, refs] : to_ask)
    asking.push_back(ask_remote(folder, leading, remote, std::move(refs), now, deadline, answers[at++]));
  auto all_asked = rt::all_among(std::move(asking));
  co_await std::move(all_asked);
  // A run's push to a repository in the home outside its folders went to the agent's own layer of
  // the home, with git's success: told as that, with the push the user can make.
  struct LayeredPush {
    std::string remote, path;
    std::vector<std::string> refs, sources;
  };
  std::vector<LayeredPush> layered;
  at = 0;
  for (auto& [remote, refs] : to_ask) {
    RemoteAnswer& answer = answers[at++];
    unasked.insert(unasked.end(), answer.unasked.begin(), answer.unasked.end());
    auto path = answer.unheld.empty() ? std::nullopt : home_repository_path(answer.address);
    // A repository some run may write got the push itself: nothing went to the layer.
    if (!path || git_runs_confined(*path)) {
      unheld.insert(unheld.end(), answer.unheld.begin(), answer.unheld.end());
      continue;
    }
    layered.push_back({remote, *path, std::move(answer.unheld), std::move(answer.sources)});
  }

  std::vector<std::string> both = unheld;
  both.insert(both.end(), unasked.begin(), unasked.end());
  for (const auto& l : layered) both.insert(both.end(), l.refs.begin(), l.refs.end());
  auto restoring = put_back_refs(folder, leading, common_dir, at_start, now, std::move(both));
  const std::vector<std::string> failed = co_await std::move(restoring);
  unheld = without(std::move(unheld), failed);
  unasked = without(std::move(unasked), failed);
  const auto were = [](const std::vector<std::string>& refs) { return refs.size() == 1 ? "it was" : "they were"; };
  for (auto& l : layered) {
    const auto kept = without(l.refs, failed);
    if (kept.empty()) continue;
    // The commits are the run's choice: named for the user to review, never as a ready push of
    // them into the user's repository.
    std::string pushed;
    std::size_t named = 0;
    for (const auto& ref : kept) {
      if (named == kMostNamed) break;
      const auto i = static_cast<std::size_t>(std::find(l.refs.begin(), l.refs.end(), ref) - l.refs.begin());
      auto value = now.find(ref);
      if (i < l.sources.size() && value != now.end() && full_object_id(value->second) && updatable_name(l.sources[i]))
        pushed += fmt::format("{}{} at {} (`git log {}`)", named++ == 0 ? "" : ", ", l.sources[i], value->second,
                              text::shell_word(value->second));
    }
    const std::string review =
        pushed.empty() ? std::string()
                       : fmt::format("; the run's push named {}: review that and push it yourself if it is what you "
                                     "meant",
                                     pushed);
    lines.push_back(fmt::format(
        "The run pushed to {}, a repository in your home outside this agent's folders: the sandbox keeps what a run "
        "writes there in the agent's own copy of the home, so your repository did not get the push, and {} {} put "
        "back where the run found {}{}.",
        rt::shown_path(l.path), tracked_names(kept), kept.size() == 1 ? "was" : "were", kept.size() == 1 ? "it" : "them",
        review));
  }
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
  if (!failed.empty())
    lines.push_back(fmt::format(
        "The run moved {}, which the engine could not put back: the status, the Push and pull requests may count "
        "your commits by what the run left there (a Fetch brings what the remote holds).",
        tracked_names(failed)));
  co_return lines;
}

std::string stored_tracking_refs_bytes(const StoredTrackingRefs& stored) {
  std::string out;
  text::append_length_field(out, stored.git_dir);
  text::append_length_field(out, stored.common_dir);
  // A lone field: an earlier engine, reading pairs, takes the record for none rather than reading
  // the replacements as tracking refs to put back.
  text::append_length_field(out, "");
  const auto append_refs = [&](const TrackingRefs& refs) {
    for (const auto& [name, value] : refs) {
      text::append_length_field(out, name);
      text::append_length_field(out, value);
    }
  };
  if (!stored.tracking_read) {
    text::append_length_field(out, "");
    text::append_length_field(out, kStoredTrackingUnread);
  }
  append_refs(stored.refs);
  if (stored.replacements) {
    text::append_length_field(out, "");
    text::append_length_field(out, kStoredReplacements);
    append_refs(*stored.replacements);
  }
  return out;
}

std::optional<StoredTrackingRefs> stored_tracking_refs_of(std::string_view bytes) {
  StoredTrackingRefs out;
  auto git_dir = text::take_length_field(bytes);
  auto common_dir = git_dir ? text::take_length_field(bytes) : std::nullopt;
  if (!common_dir || git_dir->empty() || common_dir->empty()) return std::nullopt;
  out.git_dir = std::move(*git_dir);
  out.common_dir = std::move(*common_dir);
  TrackingRefs* into = &out.refs;
  // An earlier engine's record holds pairs only, none with an empty name.
  if (bytes.starts_with("0:")) bytes.remove_prefix(2);
  while (!bytes.empty()) {
    auto name = text::take_length_field(bytes);
    auto value = name ? text::take_length_field(bytes) : std::nullopt;
    if (!value) return std::nullopt;
    if (name->empty()) {
      if (*value == kStoredTrackingUnread && into == &out.refs && out.refs.empty() && out.tracking_read) {
        out.tracking_read = false;
      } else if (*value == kStoredReplacements && !out.replacements) {
        into = &out.replacements.emplace();
      } else {
        return std::nullopt;
      }
      continue;
    }
    (*into)[std::move(*name)] = std::move(*value);
  }
  return out;
}

}  // namespace pellakin::coding_git
