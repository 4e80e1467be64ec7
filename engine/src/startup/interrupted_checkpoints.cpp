#include "engine/src/startup/interrupted_checkpoints.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/rt/runtime.hpp"
#include "base/text/length_fields.hpp"
#include "base/text/line_split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/coding_git/change_list.hpp"
#include "engine/src/coding_git/checkpoints.hpp"
#include "engine/src/coding_git/file_scan.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/index_flags.hpp"
#include "engine/src/coding_git/linked_ref_files.hpp"
#include "engine/src/coding_git/made_repositories.hpp"
#include "engine/src/coding_git/operations_left.hpp"
#include "engine/src/coding_git/replace_refs.hpp"
#include "engine/src/coding_git/run_written_packs.hpp"
#include "engine/src/coding_git/tracking_refs.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/task_changes.hpp"

namespace pellakin::startup {
namespace {

// The folder the turn worked in, as its restore finds it; none when it is gone.
std::optional<std::string> turn_folder(core::Core& core, const InterruptedTurn& turn) {
  auto agent = core::get_agent(core, turn.agent_id);
  if (!agent) return std::nullopt;
  auto thread = turn.thread_id ? approvals::ThreadSelector::of(*turn.thread_id) : approvals::ThreadSelector::no_thread();
  std::string folder = approvals::thread_workdir(core, agent->workspace, thread);
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

// The stored change list a finished turn gets, from the diff of the two checkpoints: the turn
// left no snapshot of its start, and both checkpoints are the whole tree, whatever HEAD did.
rt::Task<std::optional<std::string>> changes_of(std::string folder, std::vector<std::string> options,
                                                coding_git::CheckpointDiff diff) {
  std::vector<std::string> prefix_args = {"rev-parse", "--show-prefix"};
  auto asking = coding_git::git_output_text(folder, options, prefix_args);
  auto prefix = co_await std::move(asking);
  if (!prefix) co_return std::nullopt;
  coding_git::GitSnapshot start;
  start.prefix = std::string(text::trim(*prefix));
  start.head = diff.head;
  auto answer = coding_git::changes_from_checkpoint_diff(start, diff);
  auto* list = std::get_if<std::optional<run::TaskChanges>>(&answer);
  if (!list || !*list) co_return std::nullopt;
  co_return run::serialize_coding_report(**list);
}

// Every argument of an awaited call is a named object: g++ 12 destroys temporaries of a
// co_await expression twice.
rt::Task<void> record_checkpoint(core::CorePtr core, InterruptedTurn turn, std::string folder,
                                 std::optional<std::vector<std::string>> filters) {
  std::string label = "after";
  auto making = coding_git::create_task_checkpoint(folder, filters, turn.agent_id, turn.task_id, label,
                                                   coding_git::checkpoint_index_dir(core->data_dir));
  auto made = co_await std::move(making);
  if (!made) co_return;
  std::vector<std::string> options = filters.value_or(std::vector<std::string>{});
  std::optional<std::string> before = turn.before;
  auto diffing = coding_git::checkpoint_diff(folder, options, before, made->commit, made->head);
  auto diff = co_await std::move(diffing);
  std::optional<std::string> changes;
  if (diff) {
    auto listing = changes_of(folder, options, *diff);
    changes = co_await std::move(listing);
  }
  auto writing = rt::run_blocking([&] {
    core->with_db([&](sqlite::Database& db) {
      (void)db.execute(
          "UPDATE tasks SET checkpoint_after = ?2, ck_files = ?3, ck_add = ?4, ck_del = ?5, "
          "changes_json = IFNULL(changes_json, ?7) "
          "WHERE id = ?1 AND checkpoint_before = ?6 AND checkpoint_after IS NULL",
          turn.task_id, made->commit, diff ? diff->files_changed : 0, diff ? diff->lines_added : 0,
          diff ? diff->lines_deleted : 0, turn.before, changes);
    });
  });
  (void)co_await std::move(writing);
}

// Whether `path` (not followed) was written after the turn was cut: then it is not the run's.
// Both times: a run can set a file's modification time ahead but not its change time, and a
// mode or link the walls alter since moves the change time only.
bool changed_after(const std::string& path, int64_t cut) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_ctim.tv_sec > cut && st.st_mtim.tv_sec > cut;
}

// The one sentence for what the start-up left as changed after the cut.
std::optional<std::string> left_after_cut_line(const std::vector<std::string>& left) {
  if (left.empty()) return std::nullopt;
  return fmt::format("The engine stopped in the middle of this turn; changed since, so left as they are and not taken "
                     "for the run's: {}.",
                     fmt::join(left, ", "));
}

// Names of git's operation state the turn's start lacked that changed after the cut: counted as
// there at the start, so they stay.
void keep_changed_after_cut(coding_git::OperationState& at_start, int64_t cut, std::vector<std::string>& left) {
  const coding_git::OperationState now = coding_git::operation_state_in(at_start.git_dir, at_start.common_dir);
  for (const auto& name : now.names) {
    if (std::ranges::find(at_start.names, name) != at_start.names.end()) continue;
    const bool common = name == "rr-cache" || name.starts_with("rr-cache/");
    if (!changed_after((std::filesystem::path(common ? at_start.common_dir : at_start.git_dir) / name).string(), cut))
      continue;
    at_start.names.push_back(name);
    left.push_back(name);
  }
}

// The folders besides the turn's own its walls let it write, as they are now: the agent's extra
// folders (one the user took away since holds nothing of the run's) and its attachments' folder,
// which a turn with attachments writes.
std::vector<std::string> run_roots_now(core::Core& core, const std::string& agent_id) {
  auto agent = core::get_agent(core, agent_id);
  std::vector<std::string> roots = agent ? agent->extra_dirs : std::vector<std::string>{};
  if (auto attachments = chat::attachments_dir(core.data_dir, agent_id)) roots.push_back(attachments->string());
  return roots;
}

// The replacements in `now` that the turn's start lacked or held otherwise and whose loose ref
// was written after the cut (or, with none, `packed-refs`: a pack since moved it there), and those
// of the start gone now where their folder or `packed-refs` changed after the cut: the user's
// since, counted as the start's, so they stay as they are.
void keep_replacements_after_cut(coding_git::TrackingRefs& at_start, const coding_git::TrackingRefs& now,
                                 const std::string& common_dir, int64_t cut, std::vector<std::string>& left) {
  const bool packed_late = changed_after(common_dir + "/packed-refs", cut);
  const auto loose_late = [&](const std::string& ref) {
    const std::string path = common_dir + "/" + ref;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? changed_after(path, cut) : packed_late;
  };
  const auto keep = [&](const std::string& ref) {
    left.push_back("the replacement of " + ref.substr(13, 12) + " (git replace)");
  };
  for (const auto& [ref, value] : now) {
    if (!ref.starts_with("refs/replace/") || !coding_git::full_object_id(value)) continue;
    auto was = at_start.find(ref);
    if (was != at_start.end() && was->second == value) continue;
    if (!loose_late(ref)) continue;
    at_start[ref] = value;
    keep(ref);
  }
  const bool removed_late = packed_late || changed_after(common_dir + "/refs/replace", cut);
  for (auto it = at_start.begin(); removed_late && it != at_start.end();) {
    if (it->first.starts_with("refs/replace/") && coding_git::full_object_id(it->second) && !now.contains(it->first)) {
      keep(it->first);
      it = at_start.erase(it);
    } else {
      ++it;
    }
  }
}

struct GitPlace {
  std::string git_dir;      // absolute
  std::string pack_folder;  // its packs of objects
};

// The folder's git folder now: what the turn kept of its start holds only where it is still the
// one the turn began in.
rt::Task<std::optional<GitPlace>> git_place_now(std::string folder, std::vector<std::string> options) {
  std::vector<std::string> where_args = {"rev-parse", "--git-path", "objects/pack", "--absolute-git-dir"};
  auto asking = coding_git::git_output_text(folder, options, where_args);
  auto asked = co_await std::move(asking);
  if (!asked) co_return std::nullopt;
  const auto lines = text::split_lines(*asked);
  if (lines.size() != 2) co_return std::nullopt;
  // Not normalised: in a folder reached through a link git's `../.git` is not the link's parent's.
  co_return GitPlace{std::string(lines[1]), coding_git::make_absolute(folder, lines[0]).string()};
}

// The repositories the turn made below its folder: their program keys taken out. The chat's lines.
// `outer_only`: `stored` lacks the git folders inside those it lists (an earlier engine's).
rt::Task<std::vector<std::string>> hold_repositories_made(core::CorePtr core, std::string agent_id, std::string stored,
                                                          bool outer_only, std::optional<int64_t> cut,
                                                          std::optional<int64_t> since) {
  auto fields = text::length_fields_of(stored);
  std::error_code ec;
  if (!fields || fields->empty() || !std::filesystem::is_directory(fields->front(), ec))
    co_return std::vector<std::string>{};
  std::string root = fields->front();
  std::vector<std::string> before(fields->begin() + 1, fields->end());
  if (outer_only) {
    auto reading = rt::run_blocking([&] { return coding_git::inner_git_folders_at_start(before, since); });
    auto inner = co_await std::move(reading);
    if (inner) before.insert(before.end(), inner->begin(), inner->end());
  }
  std::vector<std::string> left;
  if (cut) {
    // A repository whose configuration changed after the cut is the user's (a clone since).
    auto listing = rt::run_blocking([&] { return coding_git::git_folders_below(root); });
    auto listed = co_await std::move(listing);
    std::vector<std::string> now = listed ? std::move(*listed) : std::vector<std::string>{};
    for (auto& git_folder : now) {
      if (std::ranges::find(before, git_folder) != before.end()) continue;
      std::error_code config_ec;
      const std::string config = git_folder + "/config";
      const bool late = std::filesystem::is_symlink(config, config_ec) || std::filesystem::exists(config, config_ec)
                            ? changed_after(config, *cut)
                            : changed_after(git_folder, *cut);
      if (!late) continue;
      left.push_back("the repository at " +
                     std::filesystem::path(git_folder).parent_path().lexically_relative(root).string());
      before.push_back(std::move(git_folder));
    }
  }
  auto holding = coding_git::hold_made_repositories(root, std::move(before), coding_git::checkpoint_index_dir(core->data_dir),
                                                    since, run_roots_now(*core, agent_id));
  auto made = co_await std::move(holding);
  if (auto line = left_after_cut_line(left)) made.lines.push_back(std::move(*line));
  co_return std::move(made.lines);
}

// The after-turn steps in their order: the index's flags and stat data the turn wrote, and what
// it made or left in git, taken out before the "after" checkpoint looks at the tree; its tracking
// refs checked after. The chat's lines.
rt::Task<std::vector<std::string>> settle_in(core::CorePtr core, InterruptedTurn turn, std::string folder) {
  std::vector<std::string> lines;
  auto add = [&](std::vector<std::string> more) { lines.insert(lines.end(), more.begin(), more.end()); };
  auto filtering = coding_git::workspace_filter_options(folder);
  auto filters = co_await std::move(filtering);
  const std::vector<std::string> options = filters.value_or(std::vector<std::string>{});
  auto stored = coding_git::stored_tracking_refs_of(turn.tracking.value_or(std::string()));
  std::vector<std::string> roots = {folder};
  if (stored && stored->replacements) {
    auto more = run_roots_now(*core, turn.agent_id);
    roots.insert(roots.end(), more.begin(), more.end());
    // First, as after a turn: git would read the file a linked HEAD leads to, or no repository.
    const std::string head = coding_git::head_at_start(*stored->replacements);
    if (head != "link") {
      auto settling = rt::run_blocking([&] { return coding_git::settle_linked_head(stored->git_dir, roots, head); });
      if (auto note = co_await std::move(settling); note && *note) lines.push_back(std::move(**note));
    }
  }
  std::optional<GitPlace> place;
  if (turn.operations || turn.tracking) {
    auto asking = git_place_now(folder, options);
    place = co_await std::move(asking);
  }
  const bool same_place = place && stored && stored->git_dir == place->git_dir;
  auto operations = coding_git::operation_state_of(turn.operations.value_or(std::string()));
  std::vector<std::string> left;
  if (place && operations && operations->git_dir == place->git_dir) {
    if (turn.cut_at) keep_changed_after_cut(*operations, *turn.cut_at, left);
    // An index written after the cut holds the user's own flags since: left whole.
    const bool index_late = turn.cut_at && changed_after(place->git_dir + "/index", *turn.cut_at);
    if (index_late && turn.index_flags) left.push_back("git's index (its flags)");
    if (turn.index_flags && turn.written_since && !index_late) {
      // Only the flagged entries were kept: the others' stat data is checked again whole.
      coding_git::IndexAtStart start{*turn.index_flags, std::nullopt, place->git_dir};
      auto settling = coding_git::settle_index_after_turn(folder, options, turn.written_since, std::move(start));
      auto index = co_await std::move(settling);
      add(std::move(index.lines));
    }
    if (turn.written_since) {
      auto taking = coding_git::take_out_mismatched_packs(folder, options, place->pack_folder, *turn.written_since);
      auto packs = co_await std::move(taking);
      add(std::move(packs));
    }
    auto taking = coding_git::take_out_operations_left(folder, options, std::move(*operations));
    auto taken = co_await std::move(taking);
    add(std::move(taken));
  }
  // The replacements and linked ref files the turn made, before any other ref is read: as after a turn.
  std::optional<std::string> replaced;
  if (same_place && stored->replacements) {
    if (turn.cut_at) {
      auto reading = coding_git::replacements_at_start(folder, options, stored->common_dir);
      if (auto now = co_await std::move(reading))
        keep_replacements_after_cut(*stored->replacements, *now, stored->common_dir, *turn.cut_at, left);
    }
    auto taking = coding_git::take_back_replacements(folder, options, stored->common_dir,
                                                     std::move(*stored->replacements), roots);
    replaced = co_await std::move(taking);
  }
  if (auto line = left_after_cut_line(left)) lines.push_back(std::move(*line));
  if (replaced) lines.push_back(std::move(*replaced));
  if (turn.before) {
    auto recording = record_checkpoint(core, turn, folder, filters);
    co_await std::move(recording);
  }
  if (same_place && stored->tracking_read) {
    auto checking = coding_git::put_back_unheld_tracking_refs(folder, options, std::move(stored->common_dir),
                                                              std::move(stored->refs));
    auto put_back = co_await std::move(checking);
    add(std::move(put_back));
  }
  co_return lines;
}

// `folder` is turn_folder's, empty where the turn's folder is gone.
rt::Task<void> record_after(core::CorePtr core, InterruptedTurn turn, std::string folder) {
  std::vector<std::string> lines;
  // Before any git of the engine's looks into the folder.
  if (turn.git_folders) {
    auto holding = hold_repositories_made(core, turn.agent_id, *turn.git_folders, turn.git_folders_outer_only,
                                          turn.cut_at, turn.written_since);
    lines = co_await std::move(holding);
  }
  if (!folder.empty()) {
    auto settling = settle_in(core, turn, folder);
    auto settled = co_await std::move(settling);
    lines.insert(lines.end(), settled.begin(), settled.end());
  }
  auto writing = rt::run_blocking([&] {
    for (const auto& line : lines) chat::post_agent_message(*core, turn.agent_id, turn.thread_id, "system", line);
    core->with_db([&](sqlite::Database& db) { (void)run::forget_turn_start(db, turn.task_id); });
  });
  co_await std::move(writing);
}

rt::Task<void> record_in_order(core::CorePtr core, std::string folder, std::vector<InterruptedTurn> turns) {
  for (auto& turn : turns) {
    auto recording = record_after(core, std::move(turn), folder);
    co_await std::move(recording);
  }
}

// The turns of one folder one after another, the folders together: the start waits for one
// remote's answer at most, however many chats were cut off.
rt::Task<void> record_all(core::CorePtr core, std::vector<InterruptedTurn> turns) {
  auto finding = rt::run_blocking([&] {
    std::vector<std::pair<std::string, std::vector<InterruptedTurn>>> by_folder;
    for (auto& turn : turns) {
      const std::string folder = turn_folder(*core, turn).value_or(std::string());
      auto same = std::ranges::find(by_folder, folder, &std::pair<std::string, std::vector<InterruptedTurn>>::first);
      if (same == by_folder.end() || folder.empty()) same = by_folder.insert(by_folder.end(), {folder, {}});
      same->second.push_back(std::move(turn));
    }
    return by_folder;
  });
  auto found = co_await std::move(finding);
  if (!found) co_return;
  std::vector<rt::Task<void>> folders;
  for (auto& [folder, in_folder] : *found) folders.push_back(record_in_order(core, folder, std::move(in_folder)));
  co_await rt::all_among(std::move(folders));
}

}  // namespace

std::vector<InterruptedTurn> interrupted_checkpointed_turns(sqlite::Database& db) {
  std::vector<InterruptedTurn> out;
  auto st = db.query(
      "SELECT id, agent_id, thread_id, CASE WHEN checkpoint_after IS NULL THEN checkpoint_before END, "
      "operations_at_start, tracking_at_start, git_folders_at_start, written_since, index_flags_at_start, "
      // After a crash the engine's last message in the turn's chat tells when it was last seen going.
      "COALESCE(cut_at, NULLIF(MAX(IFNULL(written_since, 0), IFNULL((SELECT MAX(m.created_at) / 1000 FROM messages m "
      "WHERE m.agent_id = t.agent_id AND m.thread_id IS t.thread_id), 0)), 0)), IFNULL(git_folders_outer_only, 0) "
      "FROM tasks t "
      // A turn's end clears what it kept of its start: kept, it was never settled, whatever the
      // status says (a start killed during these steps already failed it).
      "WHERE (status = 'running' AND checkpoint_before IS NOT NULL AND checkpoint_after IS NULL) OR "
      "operations_at_start IS NOT NULL OR index_flags_at_start IS NOT NULL OR written_since IS NOT NULL OR "
      "tracking_at_start IS NOT NULL OR git_folders_at_start IS NOT NULL ORDER BY id");
  if (!st) return out;
  auto blob = [&](int col) { return st->is_null(col) ? std::nullopt : std::optional(st->blob(col)); };
  for (;;) {
    auto row = st->step();
    if (!row || !*row) return out;
    out.push_back({st->int64(0), st->text(1), st->opt_int64(2), st->opt_text(3), blob(4), blob(5), blob(6),
                   st->int64(10) != 0, st->opt_int64(7), blob(8), st->opt_int64(9)});
  }
}

void record_interrupted_checkpoints(const core::CorePtr& core, std::vector<InterruptedTurn> turns) {
  if (turns.empty()) return;
  rt::block_on(record_all(core, std::move(turns)));
}

}  // namespace pellakin::startup
