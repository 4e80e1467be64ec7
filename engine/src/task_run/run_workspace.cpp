#include "engine/src/task_run/run_workspace.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>


#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/core/clock.hpp"
#include "base/text/length_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/binary_attributes.hpp"
#include "engine/src/coding_git/checkpoint_prune.hpp"
#include "engine/src/coding_git/file_scan.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/sign_in_held.hpp"
#include "engine/src/coding_git/worktrees_outside.hpp"
#include "engine/src/coding_git/ignored_gitignores.hpp"
#include "engine/src/coding_git/made_repositories.hpp"
#include "engine/src/coding_git/outside_repos.hpp"
#include "engine/src/coding_git/linked_ref_files.hpp"
#include "engine/src/coding_git/replace_refs.hpp"
#include "engine/src/coding_git/operations_left.hpp"
#include "engine/src/coding_git/run_written_packs.hpp"
#include "engine/src/coding_git/workspace_sync.hpp"
#include "engine/src/core/one_shot.hpp"
#include "engine/src/pipeline/blocked_calls.hpp"
#include "engine/src/pipeline/command_masks.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/sandbox/git_protection_excludes.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/profile_names.hpp"

namespace pellakin::task_run {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

rt::Task<Result<coding_git::Checkpoint>> no_checkpoint() { co_return fail("checkpoints are off for this agent"); }

// The sentence a turn's chat gets when a checkpoint of its work tree could not be made.
std::string no_checkpoint_note(std::string_view why) {
  return fmt::format("No checkpoint was recorded for this turn, so its changes cannot be taken back from the app ({}).",
                     text::trim(why));
}

// The sentence a turn's chat gets when its checkpoint left out files it could not read: they
// stay as they are when the turn is taken back. Another user's file is beyond root's walls (they
// map root alone), which git's "Permission denied" does not say.
std::string unread_checkpoint_note(const std::string& folder, const std::vector<coding_git::UnreadFile>& unread) {
  constexpr std::size_t kNamed = 10;
  const bool walled_root = geteuid() == 0 && coding_git::git_runs_confined(folder);
  std::string named;
  for (std::size_t i = 0; i < unread.size() && i < kNamed; ++i) {
    const auto& file = unread[i];
    std::string why = file.why.empty() ? std::string("unreadable") : file.why;
    struct stat st {};
    if (walled_root && ::lstat((stdfs::path(folder) / file.path).c_str(), &st) == 0 && st.st_uid != 0)
      why += ": another user's file, which the sandbox does not let root read";
    named += fmt::format("{}{} ({})", i == 0 ? "" : ", ", file.path, why);
  }
  if (unread.size() > kNamed) named += fmt::format(" and {} more", unread.size() - kNamed);
  return fmt::format("This turn's checkpoint leaves out {} it could not read, which taking the turn back leaves as "
                     "{}: {}.",
                     unread.size() == 1 ? std::string("1 file") : fmt::format("{} files", unread.size()),
                     unread.size() == 1 ? "it is" : "they are", named);
}

// Where the folder stands for git, asked once before the turn. `ran` is false when git could not
// be asked (not installed, timed out): the git steps then still run and decide for themselves.
// A folder with no repository anywhere above it is answered without asking.
struct WorkTreeProbe {
  bool ran = false;
  bool repository = false;  // inside a repository (its work tree or its git folder)
  bool work_tree = false;   // inside its work tree
  std::optional<coding_git::WorkTreePlace> place;  // where, for the snapshot of the same step
};

// Whether git could take the folder for part of a repository: the folder or a folder above it
// (as git walks them, from the real path) holds a `.git` entry, or looks like a git folder
// itself (a `HEAD` entry). With neither, git's own search ends without finding one, and git
// need not be started to say so. A path that cannot be resolved is left to git.
bool may_be_in_repository(const std::string& folder) {
  std::error_code ec;
  stdfs::path at = stdfs::canonical(folder, ec);
  if (ec) return true;
  // An entry that cannot be looked at (no access) counts as there.
  auto present = [&](const char* name) {
    return stdfs::symlink_status(at / name, ec).type() != stdfs::file_type::not_found;
  };
  for (;;) {
    if (present(".git") || present("HEAD")) return true;
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

rt::Task<WorkTreeProbe> probe_work_tree(std::string folder) {
  if (!may_be_in_repository(folder)) co_return WorkTreeProbe{true, false, false};
  const std::vector<std::string> args(std::begin(coding_git::work_tree_place_args),
                                      std::end(coding_git::work_tree_place_args));
  process::Command command = coding_git::git_read_command(folder, {}, args);
  auto out = co_await process::command_output(std::move(command), 2s);
  WorkTreeProbe probe;
  if (!out || !out->code) co_return probe;
  probe.ran = true;
  probe.place = coding_git::work_tree_place_of(*out);
  probe.repository = probe.place.has_value();
  probe.work_tree = probe.repository && probe.place->work_tree;
  co_return probe;
}

// Outside a work tree: git answered something else than "true", or could not run in a folder
// that exists.
bool outside_work_tree(const WorkTreeProbe& probe, const std::string& folder) {
  if (probe.ran) return !probe.work_tree;
  std::error_code ec;
  return stdfs::is_directory(folder, ec);
}

// The walk of a folder outside any work tree, kept to compare with after the turn.
rt::Task<void> scan_plain_folder(RunWorkspace& ws) {
  ws.scan = co_await coding_git::run_start_snapshot(ws.folder);
}

std::vector<pipeline::BlockedCall> redacted(const std::vector<pipeline::BlockedCall>& calls) {
  std::vector<pipeline::BlockedCall> out;
  for (const auto& c : calls) {
    out.push_back({rt::redact_secrets(c.tool), c.detail ? std::optional(rt::redact_secrets(*c.detail)) : std::nullopt});
  }
  return out;
}

// What the engine's own steps after a turn find and take back in the git folder, before its
// checkpoint and change list look at the tree.
struct SettledAfterTurn {
  std::optional<std::vector<std::string>> filters;  // the repository's filter options, as read now
  std::vector<std::string> index_notes;  // the chat's lines of the index's flags and stat data
  std::vector<std::string> git_notes;    // and of the packs and operations taken out
  std::optional<std::string> top;        // the work tree's top, as git named it on the way
};

// A flag the turn set would keep its change out of the checkpoint and the change list, and so
// would stat data it wrote into an entry of a file it changed; a run's pack would be taken at its
// word; what git kept of an operation the turn left it in would steer the user's next Commit.
// The filters, read first, go to `settled` (the checkpoint's) once they are done (the sender goes
// with this, whatever happens).
using FiltersSender = core::OneShotSender<std::optional<std::vector<std::string>>>;
rt::Task<SettledAfterTurn> settle_after_turn(std::string folder, std::optional<int64_t> since,
                                             coding_git::IndexAtStart at_start,
                                             std::optional<coding_git::OperationState> operations_at_start,
                                             std::optional<coding_git::TrackingRefs> tracking_at_start,
                                             std::optional<coding_git::BranchesAndTags> branches_at_start,
                                             std::optional<coding_git::TrackingRefs> replacements_at_start,
                                             std::vector<std::string> roots, FiltersSender settled) {
  FiltersSender done = std::move(settled);
  SettledAfterTurn out;
  // First: with HEAD a link to a file of the run's choosing, git reads that file as HEAD, or
  // takes the folder for no repository and none of the steps below would run.
  if (replacements_at_start && !at_start.git_dir.empty()) {
    const std::string head = coding_git::head_at_start(*replacements_at_start);
    if (head != "link") {
      auto settling = rt::run_blocking(
          [&] { return coding_git::settle_linked_head(at_start.git_dir, roots, head); });
      if (auto note = co_await std::move(settling); note && *note) out.git_notes.push_back(std::move(**note));
    }
  }
  auto filtering = coding_git::workspace_filter_options(folder);
  out.filters = co_await std::move(filtering);
  const std::vector<std::string> flag_options = out.filters.value_or(std::vector<std::string>{});
  const std::string git_dir_at_start = at_start.git_dir;
  auto settling = coding_git::settle_index_after_turn(folder, flag_options, since, std::move(at_start));
  auto index = co_await std::move(settling);
  out.index_notes = std::move(index.lines);
  out.top = std::move(index.top);
  if (since && index.pack_folder) {
    auto checking = coding_git::take_out_mismatched_packs(folder, flag_options, std::move(*index.pack_folder), *since);
    auto packs = co_await std::move(checking);
    out.git_notes.insert(out.git_notes.end(), packs.begin(), packs.end());
  }
  const bool same_repository = index.git_dir && operations_at_start && *index.git_dir == git_dir_at_start;
  std::string common_dir = operations_at_start ? operations_at_start->common_dir : std::string();
  if (same_repository) {
    auto taking = coding_git::take_out_operations_left(folder, flag_options, std::move(*operations_at_start));
    auto left = co_await std::move(taking);
    out.git_notes.insert(out.git_notes.end(), left.begin(), left.end());
  }
  done.send(out.filters);
  // The user's own git would read the run's objects in place of the user's (the engine's reads
  // none). Before the other refs are read: it also makes a linked `packed-refs` a plain file again.
  if (same_repository && replacements_at_start) {
    auto taking = coding_git::take_back_replacements(folder, flag_options, common_dir, std::move(*replacements_at_start),
                                                     std::move(roots));
    if (auto note = co_await std::move(taking)) out.git_notes.push_back(std::move(*note));
  }
  if (same_repository && branches_at_start) {
    auto looking = coding_git::moved_refs_note(git_dir_at_start, common_dir, std::move(*branches_at_start));
    if (auto note = co_await std::move(looking)) out.git_notes.push_back(std::move(*note));
  }
  // A sandboxed turn's worktrees added outside its folders are where the walls kept its writes.
  if (same_repository && tracking_at_start && since) {
    auto looking = rt::run_blocking([&] { return coding_git::worktrees_outside_note(common_dir, *since); });
    auto note = co_await std::move(looking);
    if (note && *note) out.git_notes.push_back(std::move(**note));
  }
  // The checkpoint need not wait for this: it takes no ref of a remote.
  if (same_repository && tracking_at_start) {
    auto checking = coding_git::put_back_unheld_tracking_refs(folder, flag_options, std::move(common_dir),
                                                              std::move(*tracking_at_start));
    auto put_back = co_await std::move(checking);
    out.git_notes.insert(out.git_notes.end(), put_back.begin(), put_back.end());
  }
  if (since && out.top) {
    auto looking = coding_git::ignored_gitignores_note(folder, flag_options, *out.top, *since);
    if (auto note = co_await std::move(looking)) out.git_notes.push_back(std::move(*note));
  }
  co_return out;
}

rt::Task<std::vector<run::ExternalRepo>> outside_repos_within(std::vector<run::ToolEntry> events, std::string folder,
                                                              int64_t since, std::optional<std::string> top) {
  const char* home = ::getenv("HOME");
  stdfs::path workspace = folder;
  stdfs::path home_folder = home ? home : "/";
  std::optional<stdfs::path> own_top;
  if (top) own_top = *top;
  auto tracking = coding_git::track_outside_repos(std::move(events), workspace, home_folder, since, own_top);
  auto limited = rt::race(std::move(tracking), rt::sleep_for(8s));
  auto raced = co_await std::move(limited);
  if (raced.index() == 1) co_return std::vector<run::ExternalRepo>{};
  co_return std::move(std::get<0>(raced));
}

}  // namespace

run::TaskChanges file_changes_report(const pipeline::FolderChanges& found) {
  run::TaskChanges out;
  for (const auto& [path, status] : found.changes) {
    if (out.files.size() == coding_git::max_reported_files) break;
    out.files.push_back({rt::redact_secrets(path), status});
  }
  out.truncated = found.truncated || found.changes.size() > coding_git::max_reported_files;
  out.kind = "files";
  return out;
}

namespace {

rt::Task<RunWorkspace> prepare_folder(core::CorePtr core, run::Task task, agent::Agent agent, std::string folder);

// The indexes of the repositories nested in the folder as the turn begins, as the top's are read.
rt::Task<void> list_nested_indexes(RunWorkspace& ws, bool sandboxed) {
  std::vector<std::string> leading = ws.filters.value_or(std::vector<std::string>{});
  auto listing =
      coding_git::nested_indexes_at_start(ws.folder, leading, ws.index_at_start.entries, ws.git_folders, sandboxed);
  ws.nested_indexes = co_await std::move(listing);
}

}  // namespace

rt::Task<RunWorkspace> prepare_run_workspace(core::CorePtr core, run::Task task, agent::Agent agent) {
  std::error_code ec;
  if (agent.workspace.empty() || !stdfs::is_directory(agent.workspace, ec)) co_return RunWorkspace{};
  std::string folder = agent.workspace;
  // A run with the user's own rights could start any program anyway: only a walled one's new
  // repositories are looked for, beside the steps below (the walls their first write step
  // builds take the same search).
  if (!coding_git::git_runs_confined(folder)) {
    auto preparing = prepare_folder(core, task, agent, folder);
    RunWorkspace ws = co_await std::move(preparing);
    co_await list_nested_indexes(ws, false);
    co_return ws;
  }
  // What the walls made at its top before the folder held a repository (a `git init` after a
  // sandboxed turn) is kept out of git's view before the "before" checkpoint, as the walls keep
  // it out of the "after" one: the turn would else seem to remove it, and its restore would
  // write a file the walls hold.
  // Before any walls of the turn's make the stand-ins: another run's end leaves them to this one.
  auto stand_ins = std::make_shared<sandbox::StandInsHold>(folder);
  auto excluding = rt::run_blocking([&] { sandbox::exclude_root_placeholders(folder); });
  co_await std::move(excluding);
  auto listing = coding_git::listing_git_folders_below(folder);
  auto preparing = prepare_folder(core, task, agent, folder);
  auto both = rt::all(std::move(listing), std::move(preparing));
  auto [listed, ws] = co_await std::move(both);
  if (listed) ws.git_folders = std::move(*listed);
  ws.stand_ins = std::move(stand_ins);
  if (ws.operations_at_start) {
    const std::vector<std::string> leading = ws.filters.value_or(std::vector<std::string>{});
    const std::string& common_dir = ws.operations_at_start->common_dir;
    auto tracking = coding_git::tracking_refs_at_start(ws.folder, leading, common_dir);
    auto branches =
        coding_git::branches_and_tags_at_start(ws.folder, leading, ws.operations_at_start->git_dir, common_dir);
    auto replacements =
        coding_git::replacements_at_start(ws.folder, leading, common_dir, ws.operations_at_start->git_dir);
    auto all = rt::all(std::move(tracking), std::move(branches), std::move(replacements));
    auto [tracking_refs, branches_and_tags, replaced] = co_await std::move(all);
    ws.tracking_at_start = std::move(tracking_refs);
    ws.branches_at_start = std::move(branches_and_tags);
    ws.replacements_at_start = std::move(replaced);
  }
  {
    // On the row while the turn runs (NULL where absent): one the engine's stop or crash cuts off
    // is settled from them at the next start.
    std::optional<sqlite::Blob> tracking, git_folders;
    if (ws.tracking_at_start || ws.replacements_at_start)
      tracking = sqlite::Blob{coding_git::stored_tracking_refs_bytes(
          {ws.index_at_start.git_dir, ws.operations_at_start->common_dir,
           ws.tracking_at_start.value_or(coding_git::TrackingRefs{}), ws.tracking_at_start.has_value(),
           ws.replacements_at_start})};
    if (ws.git_folders) {
      std::vector<std::string> fields = {ws.folder};
      fields.insert(fields.end(), ws.git_folders->begin(), ws.git_folders->end());
      git_folders = sqlite::Blob{text::length_fields(fields)};
    }
    auto recording = rt::run_blocking([&] {
      return core->with_db([&](sqlite::Database& db) {
        return db.execute(
            "UPDATE tasks SET tracking_at_start = ?2, git_folders_at_start = ?3, git_folders_outer_only = NULL "
            "WHERE id = ?1",
            task.id, tracking, git_folders);
      });
    });
    auto recorded = co_await std::move(recording);
    ws.start_stored = ws.start_stored || ((tracking || git_folders) && recorded && *recorded && **recorded > 0);
  }
  co_await list_nested_indexes(ws, true);
  co_return std::move(ws);
}

namespace {

rt::Task<RunWorkspace> prepare_folder(core::CorePtr core, run::Task task, agent::Agent agent, std::string folder) {
  RunWorkspace ws;
  ws.folder = std::move(folder);
  WorkTreeProbe probe;
  bool plain = false;
  // Outside any repository the git steps below could only fail one git start after another, so
  // a plain folder goes straight to its walk. Inside one the probe already answered what the
  // filter lookup would ask first, so only the configuration is read (one git start fewer). The
  // filters go to the checkpoint once read (none outside a repository: no checkpoint).
  auto read_start = [&](FiltersSender to_checkpoint) -> rt::Task<void> {
    FiltersSender filters_sent = std::move(to_checkpoint);
    auto probing = probe_work_tree(ws.folder);
    probe = co_await std::move(probing);
    if (probe.ran && !probe.repository) {
      plain = true;
      co_return;
    }
    if (probe.ran) {
      auto reading = coding_git::repository_filter_config(ws.folder);
      auto filtering = coding_git::filter_options_within(std::move(reading));
      ws.filters = co_await std::move(filtering);
    } else {
      auto filtering = coding_git::workspace_filter_options(ws.folder);
      ws.filters = co_await std::move(filtering);
    }
    filters_sent.send(ws.filters);
    auto snapping = coding_git::git_change_snapshot(ws.folder, ws.filters, probe.place);
    // The index as the turn begins (its entries' stat data and flags), read beside them: what the
    // turn writes there is told apart.
    std::vector<std::string> flag_options = ws.filters.value_or(std::vector<std::string>{});
    auto listing = coding_git::index_at_start(ws.folder, flag_options);
    auto both = rt::all(std::move(snapping), std::move(listing));
    auto [start, entries] = co_await std::move(both);
    ws.start = std::move(start);
    ws.index_at_start = std::move(entries);
  };
  auto [filters_sender, filters_gate] = core::one_shot<std::optional<std::vector<std::string>>>();
  auto reading = read_start(std::move(filters_sender));
  // The checkpoint's step (its walls, where a run may write) starts beside the reads, and looks
  // at the tree once they gave its filters.
  std::optional<std::vector<std::string>> given;
  std::string label = "before";
  auto checkpointing = agent.coding.checkpoints
                           ? coding_git::create_task_checkpoint(ws.folder, given, agent.id, task.id, label,
                                                                coding_git::checkpoint_index_dir(core->data_dir), {},
                                                                std::move(filters_gate))
                           : no_checkpoint();
  auto both = rt::all(std::move(reading), std::move(checkpointing));
  auto before = co_await std::move(both);
  if (plain) {
    co_await scan_plain_folder(ws);
    co_return ws;
  }
  if (!ws.index_at_start.git_dir.empty()) ws.operations_at_start = coding_git::operation_state_in(ws.index_at_start.git_dir);
  if (before) ws.before = std::move(*before);
  if (ws.before && !ws.before->unread.empty()) ws.checkpoint_note = unread_checkpoint_note(ws.folder, ws.before->unread);
  if (ws.before || ws.operations_at_start) {
    // On the row at once: a turn the engine's stop or crash cuts off gets its "after" at the
    // next start, and its restore needs this one; what git kept of an operation is settled then
    // as after a turn.
    std::optional<std::string> commit;
    if (ws.before) commit = ws.before->commit;
    std::optional<sqlite::Blob> operations, flagged;
    if (ws.operations_at_start) {
      operations = sqlite::Blob{coding_git::operation_state_bytes(*ws.operations_at_start)};
      flagged = sqlite::Blob{coding_git::flagged_entries_of(ws.index_at_start.entries)};
    }
    // The turn begins after this: what is written from here on may be its.
    const int64_t since = now_unix_ms() / 1000 - 1;
    auto recording = rt::run_blocking([&] {
      return core->with_db([&](sqlite::Database& db) {
        return db.execute(
            // All five: a retry's row holds nothing of an earlier run's start.
            "UPDATE tasks SET checkpoint_before = IFNULL(?2, checkpoint_before), operations_at_start = ?3, "
            "index_flags_at_start = ?4, written_since = ?5, tracking_at_start = NULL, git_folders_at_start = NULL, "
            "git_folders_outer_only = NULL, cut_at = NULL WHERE id = ?1",
            task.id, commit, operations, flagged, since);
      });
    });
    auto recorded = co_await std::move(recording);
    ws.start_stored = operations && recorded && *recorded && **recorded > 0;
  }

  if (!ws.before && outside_work_tree(probe, ws.folder)) {
    co_await scan_plain_folder(ws);
  } else if (!before && agent.coding.checkpoints) {
    ws.checkpoint_note = no_checkpoint_note(before.error());
  }
  co_return ws;
}

}  // namespace

rt::Task<void> clear_settings_stand_ins(std::string folder, std::shared_ptr<sandbox::StandInsHold> hold) {
  if (!hold) co_return;
  if (folder.empty() || !coding_git::git_runs_confined(folder)) co_return;
  auto clearing = rt::run_blocking([&] { hold->end_and_clear(); });
  co_await std::move(clearing);
}

void store_coding_report(core::Core& core, int64_t task_id, const run::TaskChanges& changes) {
  std::string text = run::serialize_coding_report(changes);
  core.with_db([&](sqlite::Database& db) {
    (void)db.execute("UPDATE tasks SET changes_json = ?2 WHERE id = ?1", task_id, text);
  });
}

namespace {

// The checkouts of the repositories a turn made below `folder` (at its top too), as nested ones.
std::vector<coding_git::NestedCheckout> made_checkouts(const std::string& folder, const std::vector<std::string>& made) {
  std::vector<coding_git::NestedCheckout> out = coding_git::nested_repositories_in(folder, made);
  std::error_code ec;
  const stdfs::path top = stdfs::canonical(folder, ec);
  if (!ec && std::find(made.begin(), made.end(), (top / ".git").string()) != made.end())
    out.push_back({"", top.string(), (top / ".git").string(), ""});
  return out;
}

}  // namespace

rt::Task<RunReport> record_run_changes(core::CorePtr core, run::Task task, agent::Agent agent, RunWorkspace ws,
                                       run::TurnStats stats, std::string status) {
  RunReport report;
  report.checkpoint_note = ws.checkpoint_note;
  // The folders the turn's walls let it write, its own folder first.
  std::vector<std::string> run_roots = {ws.folder};
  run_roots.insert(run_roots.end(), ws.run_roots.begin(), ws.run_roots.end());
  // Before anything of the engine's reads the tree: the user's next git would start them.
  if (ws.git_folders) {
    stdfs::path scratch = coding_git::checkpoint_index_dir(core->data_dir);
    std::optional<int64_t> since;
    if (ws.turn_start_secs > 0) since = ws.turn_start_secs - 1;
    auto made = co_await coding_git::hold_made_repositories(ws.folder, *ws.git_folders, scratch, since, ws.run_roots);
    report.repository_notes = std::move(made.lines);
    // Nothing of an operation was there before such a repository was.
    for (auto& n : made_checkouts(ws.folder, made.git_folders)) {
      coding_git::OperationState state{n.git_dir, n.common_dir.empty() ? n.git_dir : n.common_dir, {}};
      std::string where = n.path.empty() ? std::string() : " in the repository at " + n.path;
      std::vector<std::string> no_options;
      auto taking = coding_git::take_out_operations_left(ws.folder, no_options, std::move(state), n, std::move(where));
      auto left = co_await std::move(taking);
      report.flag_notes.insert(report.flag_notes.end(), left.begin(), left.end());
    }
  }
  std::optional<run::TaskChanges> changes;
  bool have_report = false;
  // A nested repository's index hides its changes from the status the app shows of it and from
  // the user's own git there as the top's would.
  if (!ws.nested_indexes.empty() && ws.turn_start_secs > 0) {
    auto checking =
        coding_git::check_nested_indexes(ws.folder, std::move(ws.nested_indexes), ws.turn_start_secs - 1, run_roots);
    auto nested = co_await std::move(checking);
    report.flag_notes.insert(report.flag_notes.begin(), nested.begin(), nested.end());
  }
  // The work tree's top as this step asked git for it after the turn.
  std::optional<std::string> top;

  if (!ws.folder.empty() && (ws.before || ws.start)) {
    std::optional<int64_t> since;
    if (ws.turn_start_secs > 0) since = ws.turn_start_secs - 1;
    auto [settled_sender, settled_receiver] = core::one_shot<std::optional<std::vector<std::string>>>();
    auto settling = settle_after_turn(ws.folder, since, std::move(ws.index_at_start), ws.operations_at_start,
                                      std::move(ws.tracking_at_start), std::move(ws.branches_at_start),
                                      std::move(ws.replacements_at_start), run_roots,
                                      std::move(settled_sender));
    std::optional<std::vector<std::string>> filters;
    auto take_settled = [&](SettledAfterTurn& settled) {
      filters = std::move(settled.filters);
      report.flag_notes.insert(report.flag_notes.begin(), settled.index_notes.begin(), settled.index_notes.end());
      report.flag_notes.insert(report.flag_notes.end(), settled.git_notes.begin(), settled.git_notes.end());
      top = std::move(settled.top);
    };
    std::optional<coding_git::Checkpoint> after;
    if (agent.coding.checkpoints) {
      // Its step (its walls, where a run may write) comes up while the filters are read and the
      // git folder is settled; it looks at the tree only after. The prune's deletes go in this step: no start of the walls
      // of their own.
      coding_git::CheckpointGate gate = std::move(settled_receiver);
      // Every argument of an awaited call is a named object: g++ 12 destroys temporaries of a
      // co_await expression twice.
      std::string label = "after";
      std::optional<std::vector<std::string>> given;  // they come through the gate
      auto making = coding_git::create_pruning_checkpoint(core, agent.id, task.id, ws.folder, given, label,
                                                          std::move(gate));
      auto both = rt::all(std::move(settling), std::move(making));
      auto [settled, made] = co_await std::move(both);
      take_settled(settled);
      if (made) {
        after = std::move(*made);
        if (!after->unread.empty()) report.checkpoint_note = unread_checkpoint_note(ws.folder, after->unread);
      } else if (ws.before) {
        report.checkpoint_note = no_checkpoint_note(made.error());
      }
    } else {
      auto settled = co_await std::move(settling);
      take_settled(settled);
    }
    std::optional<coding_git::CheckpointDiff> diff;
    std::optional<std::string> before_commit;
    if (ws.before) before_commit = ws.before->commit;
    if (after) {
      std::vector<std::string> options = filters.value_or(std::vector<std::string>{});
      diff = co_await coding_git::checkpoint_diff(ws.folder, options, before_commit, after->commit, after->head);
    }
    if (ws.before || after) {
      auto writing = rt::run_blocking([&] {
        return core->with_db([&](sqlite::Database& db) {
          return db.execute(
              "UPDATE tasks SET checkpoint_before = ?2, checkpoint_after = ?3, ck_files = ?4, ck_add = ?5, ck_del = ?6 "
              "WHERE id = ?1",
              task.id, before_commit, after ? std::optional(after->commit) : std::nullopt, diff ? diff->files_changed : 0,
              diff ? diff->lines_added : 0, diff ? diff->lines_deleted : 0);
        });
      });
      auto written = co_await std::move(writing);
      std::optional<std::string> pruned_agent = agent.id;
      if (written && *written) co_await coding_git::prune_checkpoints(core, pruned_agent);
    }
    if (ws.start) {
      bool applicable = false;
      if (diff) {
        auto answer = coding_git::changes_from_checkpoint_diff(*ws.start, *diff);
        if (auto* list = std::get_if<std::optional<run::TaskChanges>>(&answer)) {
          applicable = true;
          changes = std::move(*list);
        }
      }
      if (!applicable) {
        auto end = co_await coding_git::git_change_snapshot(ws.folder, filters);
        if (end) changes = coding_git::changes_between_snapshots(ws.folder, *ws.start, *end);
      }
      have_report = changes.has_value();
    }
    // A .gitattributes the turn changed can keep the lines of its other changes out of every diff.
    if (changes) {
      std::vector<std::string> options = filters.value_or(std::vector<std::string>{});
      auto looking = coding_git::binary_by_attributes_note(ws.folder, options, changes->files);
      if (auto note = co_await std::move(looking)) report.flag_notes.push_back(std::move(*note));
    }
  }

  // Settled: the next start has nothing of this turn's to settle again.
  if (ws.start_stored) {
    auto clearing = rt::run_blocking([&] {
      return core->with_db([&](sqlite::Database& db) {
        return run::forget_turn_start(db, task.id);
      });
    });
    (void)co_await std::move(clearing);
  }

  // A coding agent that committed all its work leaves a clean tree: the commits it added to its
  // branch are what it changed.
  if (status == "done" && agent.coding.enabled && ws.start && !changes) {
    auto identity = co_await coding_git::ensure_git_identity(ws.folder);
    std::optional<std::string> branch;
    if (identity) branch = co_await coding_git::git_symbolic_ref(ws.folder, *identity);
    if (branch) {
      changes = co_await coding_git::changes_from_run_commits(ws.folder, *identity, *ws.start);
      have_report = changes.has_value();
    }
  }

  if (ws.scan) {
    pipeline::FolderChanges found;
    if (ws.scan->entries.empty() && ws.scan->truncated) {
      found.truncated = true;
    } else {
      auto comparing = rt::run_blocking(
          [folder = ws.folder, before = std::move(*ws.scan)] { return pipeline::workspace_changes(folder, before); });
      auto compared = co_await std::move(comparing);
      if (compared) found = std::move(*compared);
    }
    // What the walls made at the folder's top before the run is none of the run's changes.
    for (auto name : sandbox::kRootSettingsFiles)
      if (auto it = found.changes.find(std::string(name));
          it != found.changes.end() && it->second == "added" && sandbox::is_made_mcp_placeholder((stdfs::path(ws.folder) / name).string()))
        found.changes.erase(it);
    auto files = file_changes_report(found);
    if (!changes) changes = run::TaskChanges{};
    changes->files = std::move(files.files);
    changes->truncated = files.truncated;
    changes->kind = files.kind;
    have_report = true;
  }

  std::vector<std::string> commands;
  for (const auto& e : stats.entries) {
    if (e.kind == run::ToolEntry::Kind::command) commands.push_back(e.text);
  }
  auto summary = pipeline::summarize_commands(commands);
  auto blocked = redacted(stats.blocked);
  report.blocker_note = pipeline::summarize_blocked_calls(blocked);
  // A walled run's git that could not sign in leaves nothing but git's words in its output.
  if (!ws.folder.empty() && coding_git::git_runs_confined(ws.folder))
    if (auto note = coding_git::sign_in_held_note(stats.entries)) report.flag_notes.push_back(std::move(*note));
  if (report.blocker_note) report.denials_meta = pipeline::serialize_denials(blocked);

  std::vector<run::ExternalRepo> repos;
  if (!ws.folder.empty() && !stats.entries.empty()) {
    repos = co_await outside_repos_within(stats.entries, ws.folder, ws.turn_start_secs, top);
  }

  if (have_report || !summary.empty() || report.blocker_note || !repos.empty()) {
    if (!changes) changes = run::TaskChanges{};
    changes->commands = std::move(summary);
    if (report.blocker_note) changes->blockers = {*report.blocker_note};
    changes->repos = std::move(repos);
    report.changes = std::move(changes);
  }
  co_return report;
}

}  // namespace pellakin::task_run
