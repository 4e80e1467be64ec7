#include "engine/src/turn/launch/git_confinement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/db/kept_read.hpp"
#include "engine/src/sandbox/engine_step.hpp"
#include "engine/src/sandbox/hidden_paths.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/src/sandbox/sandbox_program.hpp"
#include "engine/src/turn/launch/hidden_from_runs.hpp"
#include "engine/src/turn/launch/launch.hpp"

namespace pellakin::turn {

namespace {

using Walls = core::GitPlace::Walls;

// Every agent, with the worktrees its threads work in: the runs that may write somewhere.
struct Writers {
  std::vector<agent::Agent> agents;
  std::map<std::string, std::vector<std::string>> worktrees;  // agent id -> its threads' worktrees
  // The same folders canonical, made once per read: every git call of the engine compares them.
  std::vector<std::vector<std::string>> agent_roots;  // per agent: its workspace, then its extra folders
  std::map<std::string, std::vector<std::string>> canonical_worktrees;
};

std::string canonical_or_empty(const std::string& folder) {
  return folder.empty() ? std::string() : sandbox::canonicalize_lenient(folder);
}

using SharedWriters = std::shared_ptr<const Writers>;

Result<SharedWriters> read_writers(sqlite::Database& db) {
  auto out = std::make_shared<Writers>();
  auto agents = agent::list_agent_rows(db);
  if (!agents) return fail(agents.error().message);
  out->agents = std::move(*agents);
  auto st = db.prepare("SELECT agent_id, worktree_path FROM threads WHERE worktree_path IS NOT NULL");
  if (!st) return fail(st.error().message);
  while (true) {
    auto more = st->step();
    if (!more) return fail(more.error().message);
    if (!*more) break;
    auto agent = st->opt_text(0);
    auto path = st->opt_text(1);
    if (agent && path) out->worktrees[*agent].push_back(*path);
  }
  for (const auto& agent : out->agents) {
    auto& roots = out->agent_roots.emplace_back();
    roots.push_back(canonical_or_empty(agent.workspace));
    for (const auto& extra : agent.extra_dirs) roots.push_back(canonical_or_empty(extra));
  }
  for (const auto& [agent, trees] : out->worktrees)
    for (const auto& tree : trees) out->canonical_worktrees[agent].push_back(canonical_or_empty(tree));
  return SharedWriters(std::move(out));
}

// Whether a run may write somewhere git in `folder` reads or writes: a root that holds the
// folder, or one inside it (git's walk of the work tree reaches what the run left there).
bool shares_tree(const std::string& folder, const std::string& canonical) {
  if (canonical.empty()) return false;
  return sandbox::path_within(folder, canonical) || sandbox::path_within(canonical, folder);
}

// The runs whose walls count for `here`: a thread's own where the folder lies in its worktree
// (its runs get the worktree and its git folder), else every agent whose folders share the tree.
std::vector<agent::Agent> acting_agents(const Writers& writers, const std::string& here) {
  for (const auto& agent : writers.agents) {
    auto it = writers.canonical_worktrees.find(agent.id);
    if (it == writers.canonical_worktrees.end()) continue;
    for (const auto& tree : it->second) {
      if (tree.empty() || !sandbox::path_within(here, tree)) continue;
      agent::Agent thread_run = agent;
      thread_run.workspace = tree;
      return {thread_run};
    }
  }
  std::vector<agent::Agent> out;
  for (std::size_t i = 0; i < writers.agents.size(); ++i) {
    const agent::Agent& agent = writers.agents[i];
    bool writes = false;
    for (const auto& root : writers.agent_roots[i]) writes = writes || shares_tree(here, root);
    if (!writes)
      if (auto it = writers.canonical_worktrees.find(agent.id); it != writers.canonical_worktrees.end())
        for (const auto& tree : it->second) writes = writes || shares_tree(here, tree);
    if (writes) out.push_back(agent);
  }
  return out;
}

// The checkout the engine recorded for `here` itself (an agent's workspace that is a worktree the
// user made) counts for every writer: each one's walls in `here` then hold its git folder, which
// a run of any of them may write as much as the tree.
void share_recorded_checkout(std::vector<sandbox::StepWriter>& writers, const std::string& here) {
  auto is_here = [&](const sandbox::RecordedGitFolder& r) {
    return sandbox::same_path(sandbox::canonicalize_lenient(r.folder), here);
  };
  std::optional<sandbox::RecordedGitFolder> record;
  for (const auto& w : writers)
    for (const auto& r : w.agent.recorded_git)
      if (!record && is_here(r)) record = r;
  if (!record) return;
  for (auto& w : writers)
    if (std::none_of(w.agent.recorded_git.begin(), w.agent.recorded_git.end(), is_here))
      w.agent.recorded_git.push_back(*record);
}

// The walls of a tree as last found, for a moment: one press or turn asks for them at each of its
// git steps (a Commit about ten times), and finding them walks the tree for the repositories in
// it. The engine's steps and a run's (a press's hooks) are built from the one finding. They are
// found again once the records change (a new value of the kept read), after `kKeptWallsFor`,
// after settings stand-ins were taken away (a press's end, a turn's), or for another tree.
constexpr auto kKeptWallsFor = std::chrono::seconds(2);

// The engine step's walls read as the run sees them, made at the first ask for what they hide (a
// checkpoint's), kept with them: what exists below the folder is still looked at each time.
struct ReadWalls {
  std::once_flag once;
  std::optional<Result<sandbox::RunView>> view;
};

// A run's step's walls, made at the first ask (their profile is tried, their protected names
// made), kept with the engine step's.
struct RunWalls {
  std::once_flag once;
  sandbox::CheckSandbox placement = sandbox::NoSandbox{};
};

struct FoundWalls {
  SharedWriters writers;  // held, so that the key's records cannot be freed and their address reused
  std::string here;
  std::chrono::steady_clock::time_point at;
  uint64_t stand_ins_removals = 0;  // as counted before the walls were made
  std::shared_ptr<const sandbox::StepWalls> step = std::make_shared<const sandbox::StepWalls>(sandbox::NoSandbox{});
  Result<std::optional<sandbox::SandboxRequest>> engine_request = std::optional<sandbox::SandboxRequest>{};
  std::shared_ptr<RunWalls> run = std::make_shared<RunWalls>();
  std::shared_ptr<ReadWalls> read = std::make_shared<ReadWalls>();
};

struct KeptWalls {
  std::mutex lock;
  std::vector<FoundWalls> found;  // a few trees at a time
};

template <class Make>
FoundWalls kept_walls(KeptWalls& kept, const SharedWriters& writers, const std::string& here, Make make) {
  const auto now = std::chrono::steady_clock::now();
  // Walls whose settings stand-ins were taken away since would leave those names free.
  const uint64_t removals = sandbox::stand_ins_removals();
  {
    std::lock_guard held(kept.lock);
    std::erase_if(kept.found, [&](const FoundWalls& f) {
      return f.writers != writers || now - f.at > kKeptWallsFor || f.stand_ins_removals != removals;
    });
    for (const auto& f : kept.found)
      if (f.here == here) return f;
  }
  FoundWalls fresh = make();
  fresh.writers = writers;
  fresh.here = here;
  fresh.at = now;
  fresh.stand_ins_removals = removals;
  std::lock_guard held(kept.lock);
  if (kept.found.size() >= 8) kept.found.erase(kept.found.begin());
  kept.found.push_back(fresh);
  return fresh;
}

// The walls of `acting` in `here`, found now: the engine's step's request; a run's step's are
// made from the same at their first ask (run_placement).
FoundWalls find_walls(core::Core& core, const std::vector<agent::Agent>& acting, const std::string& here) {
  const auto env = step_env(core);
  std::vector<sandbox::StepWriter> steps;
  for (const auto& agent : acting) steps.push_back(step_writer(core, agent));
  share_recorded_checkout(steps, here);
  FoundWalls found;
  found.step = std::make_shared<const sandbox::StepWalls>(sandbox::step_walls(env, steps, here));
  found.engine_request = sandbox::engine_step_request(*found.step);
  return found;
}

// A run's step runs code of the repository's (a hook) that needs nothing the engine keeps for the
// agent's runs: not its launch files, its attachments or the engine's bridge.
const sandbox::CheckSandbox& run_placement(core::Core& core, const FoundWalls& walls) {
  RunWalls& run = *walls.run;
  std::call_once(run.once, [&] {
    sandbox::StepWalls step = *walls.step;
    if (auto* shared = std::get_if<sandbox::SharedWalls>(&step)) shared->request.engine_reach = false;
    run.placement = sandbox::prepare_shared_check_sandbox(step_env(core), step);
  });
  return run.placement;
}

// The runs acting in `here` when any of them is sandboxed (none: an unsandboxed agent alone,
// or none at all, keeps no walls).
std::optional<std::vector<agent::Agent>> walled_acting(core::Core& core, const Writers& writers, const std::string& here) {
  auto acting = acting_agents(writers, here);
  bool walled = false;
  for (const auto& agent : acting) walled = walled || script_walled(core, agent);
  if (!walled) return std::nullopt;
  return acting;
}

// The layer the walls of `placement` keep the home's writes in, when they layer the whole home.
std::optional<core::GitWalls::HomeLayer> home_layer_of(const sandbox::Sandboxed& placement) {
  const std::string& home = placement.request.home;
  for (const auto& l : placement.profile.cache_layers)
    if (l.folder == home) return core::GitWalls::HomeLayer{l.folder, l.layer};
  return std::nullopt;
}

Result<std::optional<core::GitWalls>> walls_among(core::Core& core, KeptWalls& kept, const SharedWriters& shared,
                                                    const std::string& folder, const std::string& program,
                                                    const std::vector<std::string>& also, const core::GitPlace& place) {
  const std::string here = sandbox::canonicalize_lenient(folder);
  // An unsandboxed agent alone on the tree: no walls. Any sandboxed one among them: theirs, at a
  // press in any agent's chat.
  auto acting = walled_acting(core, *shared, here);
  if (!acting) return std::optional<core::GitWalls>{};
  // Asked only whether a walled run may write here: no walls are built.
  if (program.empty()) return process::Command("/bin/true");
  const Walls kind = place.walls == Walls::run_step ? Walls::run_step : Walls::engine_step;
  FoundWalls walls = kept_walls(kept, shared, here, [&] { return find_walls(core, *acting, here); });
  if (kind == Walls::engine_step) {
    const auto& request = walls.engine_request;
    if (!request) return failf("sandbox unavailable ({}): git was not run", request.error());
    if (!*request) return std::optional<core::GitWalls>{};
    auto profile = sandbox::engine_step_profile(**request, also);
    sandbox::name_users_git_configuration(profile);
    // Only the sandbox program of the step's surroundings: the rest of them (the agent programs
    // looked up on the search path) went into the walls when they were found.
    return sandbox::engine_step_command(sandbox::sandbox_program_path(), program, profile);
  }
  const auto& placement = run_placement(core, walls);
  if (auto* inside = std::get_if<sandbox::Sandboxed>(&placement))
    return core::GitWalls(sandbox::sandbox_command(*inside, program), home_layer_of(*inside));
  if (auto* blocked = std::get_if<sandbox::Blocked>(&placement))
    return fail(sandbox::blocked_step_text(*blocked, "git was not run"));
  return std::optional<core::GitWalls>{};
}

// What the engine's step in `folder` may not hand a run: the paths below it that the acting
// walls hide, read from the walls its git steps are kept with (a checkpoint asks at each turn).
Result<std::vector<std::string>> hidden_among(core::Core& core, KeptWalls& kept, const SharedWriters& shared,
                                              const std::string& folder) {
  const std::string here = sandbox::canonicalize_lenient(folder);
  auto acting = walled_acting(core, *shared, here);
  if (!acting) return std::vector<std::string>{};
  FoundWalls walls = kept_walls(kept, shared, here, [&] { return find_walls(core, *acting, here); });
  const auto& request = walls.engine_request;
  if (!request) return failf("sandbox unavailable ({}): git was not run", request.error());
  if (!*request) return std::vector<std::string>{};
  ReadWalls& read = *walls.read;
  std::call_once(read.once, [&] { read.view.emplace(sandbox::RunView::of(**request)); });
  const auto& view = *read.view;
  if (!view) return failf("the sandbox's walls could not be read ({})", view.error());
  return view->hidden_below(here);
}

}  // namespace

KeptGitWalls kept_git_walls() {
  // The records as last read, kept until the database next changes: every git call of the
  // engine asks, and each would otherwise read every agent and thread.
  auto kept = std::make_shared<db::KeptRead<Result<SharedWriters>>>();
  auto walls = std::make_shared<KeptWalls>();
  auto writers_of = [kept](core::Core& core) {
    return core.with_writer([&](sqlite::Database& db) { return kept->get(core.db, db, read_writers); });
  };
  KeptGitWalls out;
  out.confinement = [writers_of, walls](core::Core& core, const std::string& folder, const std::string& program,
                                        const std::vector<std::string>& also,
                                        const core::GitPlace& place) -> Result<std::optional<core::GitWalls>> {
    auto writers = writers_of(core);
    // Without the records nothing says which runs may write here: git does not start.
    if (!writers) return failf("The agents could not be read ({}): git was not run", writers.error());
    return walls_among(core, *walls, *writers, folder, program, also, place);
  };
  out.hidden_from_runs = [writers_of, walls](core::Core& core, const std::string& folder,
                                             const std::string& agent_id) -> Result<std::vector<std::string>> {
    if (!agent_id.empty()) return hidden_from_runs(core, folder, agent_id);
    auto writers = writers_of(core);
    if (!writers) return failf("The agents could not be read ({})", writers.error());
    return hidden_among(core, *walls, *writers, folder);
  };
  return out;
}

}  // namespace pellakin::turn
