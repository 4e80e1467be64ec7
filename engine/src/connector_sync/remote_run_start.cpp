#include "engine/src/connector_sync/remote_run_start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/sqlite/column.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/chat/prompt_queue.hpp"
#include "engine/src/chat/thread_commands.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/coding_git/github_pull.hpp"
#include "engine/src/coding_git/workspace_repo.hpp"
#include "engine/src/coding_git/workspace_sync.hpp"
#include "engine/src/coding_git/worktree_prepare.hpp"
#include "engine/src/computer/service_confirmation.hpp"
#include "engine/src/connector/connector_rows.hpp"
#include "engine/src/connector/dev_folders.hpp"
#include "engine/src/connector/run_options.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/core/runner_mode.hpp"
#include "engine/src/coding_git/github_address.hpp"
#include "engine/src/pipeline/prompt_headline.hpp"

#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/run/handed_over_runs.hpp"
#include "engine/src/run/learn_context.hpp"
#include "engine/src/workspace/deploy_outcomes.hpp"

namespace pellakin::connector {
namespace {

constexpr std::string_view kFolderGoneText =
    "That project folder is no longer on this computer's list. Add it again on the Dev page.";
constexpr std::string_view kBrowserSessionTitle = "Browser session";
constexpr std::size_t kOpenTaskChats = 19;
constexpr std::size_t kLearnPromptMaxChars = 24'000;
constexpr std::chrono::milliseconds kWorkspaceSyncLimit{90'000};
constexpr std::string_view kHasConversationText = "This thread already has a conversation; start a new thread in a worktree";

constexpr std::string_view kScreenSelfNote =
    "Note from the runner about screen work in this run (owner's decision 2026-12-05, evening; it replaces any "
    "earlier note or habit in this conversation, also one that said to hand screen jobs to a computer subagent: "
    "this run has none): when this run needs the owner's screen (and only then), do the screen work yourself with "
    "the mcp__pellakin__computer_* tools, at once and without writing a plan first. Put every step you can foresee "
    "into ONE computer_sequence, type text with computer_type, and take the shortest route. Report from what the "
    "tools returned; do not look again only to confirm.";
constexpr std::string_view kScreenSubagentNote =
    "Note from the runner about screen work in this run (owner's decision 2026-12-05; it replaces any earlier note "
    "or habit in this conversation, also one that said to do short screen jobs yourself): hand every screen job to "
    "the computer subagent as your first action, with the goal in one or two lines and no step list; take its "
    "two-line answer as the result and do not check the screen again yourself.";

// The first row's first column; none without a row or on an error.
template <class T, class... A>
std::optional<T> first_value(sqlite::Database& db, std::string_view sql, const A&... args) {
  auto values = sqlite::query_column<T>(db, sql, args...);
  if (!values || values->empty()) return std::nullopt;
  return values->front();
}

bool json_true(const std::optional<Json>& value) { return value && value->is_boolean() && value->get<bool>(); }

bool folder_id_text(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string refusal_text(std::string_view error) { return pipeline::truncate_with_ellipsis(rt::redact_secrets(error), 200); }

struct RunAgent {
  agent::Agent agent;
  ConnectorAgentRow row;
};

std::optional<RunAgent> agent_of_run(core::Core& core, const std::string& remote_agent_id) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<RunAgent> {
    auto row = find_connector_agent(db, remote_agent_id);
    if (!row || row->revision <= 0 || row->local_id.empty()) return std::nullopt;
    auto agent = agent::load_agent(db, row->local_id);
    if (!agent || !*agent || (*agent)->hidden) return std::nullopt;
    return RunAgent{std::move(**agent), std::move(*row)};
  });
}

std::optional<DevFolder> listed_folder(core::Core& core, std::string_view id) {
  for (auto& folder : dev_folders(core))
    if (folder.id == id) return folder;
  return std::nullopt;
}

bool thread_is_idle(core::Core& core, int64_t thread_id) {
  return core.with_db([&](sqlite::Database& db) {
    return first_value<int64_t>(
               db, "SELECT COUNT(*) FROM tasks WHERE thread_id = ?1 AND status IN ('queued', 'running')", thread_id)
               .value_or(1) == 0;
  });
}

void archive_quietly(core::Core& core, int64_t thread_id) { (void)chat::archive_thread(core, thread_id, true); }

// A new task chat joins at most 19 open ones; busy older chats stay open.
void prune_task_threads(core::Core& core, const std::string& agent_id) {
  auto ids = core.with_db([&](sqlite::Database& db) {
    return sqlite::query_column<int64_t>(db,
                                         "SELECT t.id FROM connector_task_threads c JOIN threads t ON t.id = c.thread_id "
                                         "WHERE c.agent_id = ?1 AND t.archived = 0 ORDER BY t.updated_at DESC, t.id DESC",
                                         agent_id)
        .value_or(std::vector<int64_t>());
  });
  for (std::size_t i = kOpenTaskChats; i < ids.size(); ++i)
    if (thread_is_idle(core, ids[i])) archive_quietly(core, ids[i]);
}

Result<void> set_thread_dev_folder(core::Core& core, int64_t thread_id, std::string_view folder_id) {
  if (!folder_id_text(Json(std::string(folder_id)))) return std::unexpected(std::string(kFolderGoneText));
  auto done = core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE threads SET dev_folder_id = ?2 WHERE id = ?1 AND session_id IS NULL", thread_id,
                      std::string(folder_id));
  });
  if (!done) return std::unexpected(done.error().message);
  return {};
}

std::string task_chat_title(const std::optional<std::string>& task_title, std::string_view prompt) {
  std::string line = task_title ? *task_title : pipeline::prompt_headline(prompt);
  const std::string flat = text::controls_as_spaces(line);
  std::string cut(text::trim(text::first_chars(flat, 60)));
  return cut.empty() ? "Task" : "Task: " + cut;
}

Result<int64_t> task_thread(core::Core& core, const RunAgent& who, const std::string& task_id,
                            const std::optional<std::string>& title, std::string_view prompt,
                            const std::optional<RunFolderGrant>& link) {
  const auto& agent_id = who.agent.id;
  auto found = core.with_db([&](sqlite::Database& db) -> sqlite::Result<std::optional<int64_t>> {
    auto thread = first_value<int64_t>(
        db, "SELECT thread_id FROM connector_task_threads WHERE task_id = ?1 AND agent_id = ?2", task_id, agent_id);
    if (!thread) return std::optional<int64_t>();
    auto st = db.query("SELECT agent_id, archived, dev_folder_id FROM threads WHERE id = ?1", *thread);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || st->text(0) != agent_id || st->int64(1) != 0) return std::optional<int64_t>();
    auto folder = st->opt_text(2);
    std::optional<std::string> wanted = link ? std::optional(link->folder_id) : std::nullopt;
    if (folder != wanted) return std::optional<int64_t>();
    return std::optional<int64_t>(*thread);
  });
  if (!found) return std::unexpected(found.error().message);
  if (*found) return **found;

  prune_task_threads(core, agent_id);
  auto made = chat::create_thread(core, agent_id, task_chat_title(title, prompt));
  if (!made) return std::unexpected(made.error());
  if (link) {
    if (auto set = set_thread_dev_folder(core, made->id, link->folder_id); !set) return std::unexpected(set.error());
  }
  auto mapped = core.with_db([&](sqlite::Database& db) {
    return db.execute("INSERT OR REPLACE INTO connector_task_threads (task_id, agent_id, thread_id) VALUES (?1, ?2, ?3)",
                      task_id, agent_id, made->id);
  });
  if (!mapped) return std::unexpected(mapped.error().message);
  return made->id;
}

// Three open browser-session chats are kept beside the new one.
Result<int64_t> browser_session_thread(core::Core& core, const std::string& agent_id) {
  auto open = core.with_db([&](sqlite::Database& db) {
    return sqlite::query_column<int64_t>(
               db, "SELECT id FROM threads WHERE agent_id = ?1 AND archived = 0 AND title = ?2 ORDER BY id DESC",
               agent_id, std::string(kBrowserSessionTitle))
        .value_or(std::vector<int64_t>());
  });
  for (std::size_t i = 3; i < open.size(); ++i) archive_quietly(core, open[i]);
  auto made = chat::create_thread(core, agent_id, std::string(kBrowserSessionTitle));
  if (!made) return std::unexpected(made.error());
  return made->id;
}

Result<int64_t> dev_folder_thread(core::Core& core, const std::string& agent_id, const std::string& folder_id) {
  auto folder = folder_id_text(Json(folder_id)) ? listed_folder(core, folder_id) : std::nullopt;
  if (!folder) return std::unexpected(std::string(kFolderGoneText));
  auto found = core.with_db([&](sqlite::Database& db) {
    return first_value<int64_t>(
        db,
        "SELECT id FROM threads WHERE agent_id = ?1 AND dev_folder_id = ?2 AND archived = 0 AND title != ?3 "
        "AND id NOT IN (SELECT thread_id FROM connector_task_threads) ORDER BY id LIMIT 1",
        agent_id, folder_id, std::string(kBrowserSessionTitle));
  });
  if (found) return *found;
  auto made = chat::create_thread(core, agent_id, connector::path_label_80(folder->path));
  if (!made) return std::unexpected(made.error());
  auto marked = core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE threads SET dev_folder_id = ?2, title_source = 'auto' WHERE id = ?1", made->id, folder_id);
  });
  if (!marked) return std::unexpected(marked.error().message);
  return made->id;
}

// A provider session on the thread or one of its provider rows.
bool thread_has_session(core::Core& core, int64_t thread_id) {
  return core.with_db([&](sqlite::Database& db) {
    return first_value<int64_t>(db,
                                "SELECT (SELECT session_id IS NOT NULL FROM threads WHERE id = ?1) OR EXISTS (SELECT 1 "
                                "FROM provider_sessions WHERE thread_id = ?1 AND session_id IS NOT NULL)",
                                thread_id)
               .value_or(1) != 0;
  });
}

// The workspace brought in line with the agent's GitHub repository before a worktree is cut
// from it, within the round's time left and at most 90 s.
rt::Task<void> prepare_coding_workspace(core::CorePtr core, agent::Agent agent, std::chrono::milliseconds deadline) {
  if (agent.workspace.empty()) co_return;
  auto repo = core->with_db([&](sqlite::Database& db) { return coding_git::connector_agent_repo(db, agent.id); });
  if (!repo) co_return;
  auto pulling = coding_git::sync_workspace_from_github(agent.workspace, *repo, core::runner_mode(*core) ? "mac" : "cloud");
  auto limited = rt::race(std::move(pulling), rt::sleep_for(std::min<std::chrono::milliseconds>(deadline, kWorkspaceSyncLimit)));
  auto raced = co_await std::move(limited);
  if (raced.index() == 0) co_return;
  // A pull cut short may leave a merge half done; the worktree starts from a clean state.
  auto identifying = coding_git::ensure_git_identity(agent.workspace);
  auto identity = co_await std::move(identifying);
  if (!identity) co_return;
  auto aborting = coding_git::abort_unfinished_merge(agent.workspace, *identity);
  co_await std::move(aborting);
}

void map_task_thread(core::Core& core, const std::string& task_id, const std::string& agent_id, int64_t thread_id,
                     Result<void>& out) {
  auto mapped = core.with_db([&](sqlite::Database& db) {
    return db.execute("INSERT OR REPLACE INTO connector_task_threads (task_id, agent_id, thread_id) VALUES (?1, ?2, ?3)",
                      task_id, agent_id, thread_id);
  });
  if (!mapped) out = std::unexpected(mapped.error().message);
}

// The service task's chat in a worktree of its own: the mapped one while usable, else a new one.
rt::Task<Result<int64_t>> worktree_chat(core::CorePtr core, RunAgent who, std::string task_id,
                                        std::optional<std::string> title, std::string prompt,
                                        std::chrono::milliseconds deadline) {
  const auto& agent_id = who.agent.id;
  auto found = core->with_db([&](sqlite::Database& db) {
    return first_value<int64_t>(db, "SELECT thread_id FROM connector_task_threads WHERE task_id = ?1 AND agent_id = ?2",
                                task_id, agent_id);
  });
  auto thread = found ? chat::load_thread_locked(*core, *found) : std::nullopt;
  if (thread && thread->agent_id == agent_id && !thread->archived) {
    if (worktree_ready(*thread)) co_return thread->id;
    bool conversation = thread_has_session(*core, thread->id);
    if (!conversation) {
      auto preparing = prepare_coding_workspace(core, who.agent, deadline);
      co_await std::move(preparing);
      auto waiting = coding_git::await_worktree_ready(core, thread->id, std::nullopt, std::nullopt, prompt);
      auto ready = co_await std::move(waiting);
      if (ready) co_return thread->id;
      if (ready.error() != kHasConversationText) co_return std::unexpected(ready.error());
    }
    if (thread_is_idle(*core, thread->id)) archive_quietly(*core, thread->id);
  }
  auto preparing = prepare_coding_workspace(core, who.agent, deadline);
  co_await std::move(preparing);
  prune_task_threads(*core, agent_id);
  auto made = chat::create_thread(*core, agent_id, task_chat_title(title, prompt));
  if (!made) co_return std::unexpected(made.error());
  auto waiting = coding_git::await_worktree_ready(core, made->id, std::nullopt, std::nullopt, prompt);
  auto ready = co_await std::move(waiting);
  Result<void> mapped;
  if (ready) map_task_thread(*core, task_id, agent_id, made->id, mapped);
  if (!ready || !mapped) {
    (void)chat::delete_thread(*core, made->id);
    co_return std::unexpected(ready ? mapped.error() : ready.error());
  }
  co_return made->id;
}

// None sends the run to the main chat, with a note of why.
rt::Task<std::optional<int64_t>> worktree_task_thread(ConnectorState& state, const RunAgent& who, const RemoteRun& run,
                                                      const std::string& task_id,
                                                      const std::optional<std::string>& title) {
  const std::string what = "task chat for run " + run.id;
  const int64_t lease = std::max<int64_t>(state.lease_seconds * 1000, 1000);
  const int64_t elapsed = state.last_answer_ms ? std::max<int64_t>(state.clocks.wall() - *state.last_answer_ms, 0) : 0;
  const int64_t remaining = lease / 2 - elapsed;
  if (remaining < lease / 4) {
    connector_warn(state, what, "no time left in this round, so it runs in the main chat");
    co_return std::nullopt;
  }
  auto making = worktree_chat(state.core, who, task_id, title, run.prompt, std::chrono::milliseconds(remaining));
  auto made = co_await std::move(making);
  if (made) co_return *made;
  connector_warn(state, what, pipeline::truncate_with_ellipsis(rt::redact_secrets(made.error()), 300));
  co_return std::nullopt;
}

// Whether the run sent a code link, and the link when this computer honours it.
struct CodeLinkRead {
  bool sent = false;
  std::optional<RunFolderGrant> link;
};

rt::Task<CodeLinkRead> read_code_link(ConnectorState& state, const RunAgent& who, const RemoteRun& run) {
  CodeLinkRead out;
  if (!run.code) co_return out;
  out.sent = true;
  const Json& code = *run.code;
  if (!code.is_object() || !code.contains("folder_id") || !folder_id_text(code["folder_id"])) co_return out;
  RunFolderGrant link;
  link.folder_id = code["folder_id"].get<std::string>();
  if (auto repo = code.find("repo"); repo != code.end() && repo->is_string()) {
    const auto& name = repo->get_ref<const std::string&>();
    auto url = coding_git::github_repo_url("https://github.com/" + name);
    if (url && url->ends_with("/" + name)) {
      link.repo = name;
      if (auto push = code.find("push"); push != code.end() && push->is_boolean()) link.push = push->get<bool>();
    }
  }
  link.branch = "main";
  if (auto branch = code.find("branch"); branch != code.end() && branch->is_string() &&
                                        code_link_branch_ok(branch->get_ref<const std::string&>()))
    link.branch = branch->get<std::string>();
  if (link.push)
    if (auto deploy = code.find("deploy"); deploy != code.end() && deploy->is_boolean()) link.deploy = deploy->get<bool>();
  if (!state.runner_host || json_true(run.no_secrets)) co_return out;
  if (who.row.kind == "coding") co_return out;
  auto folder = listed_folder(*state.core, link.folder_id);
  std::error_code ec;
  if (!folder || !std::filesystem::is_directory(folder->path, ec)) co_return out;
  if (link.branch != "main") {
    auto checking = coding_git::checked_branch_name(folder->path, link.branch);
    auto checked = co_await std::move(checking);
    link.branch = checked ? std::move(*checked) : std::string("main");
  }
  out.link = std::move(link);
  co_return out;
}

std::string code_link_words(const CodeLinkRead& read) {
  if (!read.sent) return "not sent by the server";
  if (!read.link) return "sent, not honoured here";
  if (read.link->deploy) return "folder, push and deploy ask";
  if (read.link->push) return "folder and push";
  return "folder only";
}

std::optional<std::string> run_token_server(core::Core& core, const std::string& server_id) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
    auto name = first_value<std::string>(db, "SELECT name FROM mcp_servers WHERE id = ?1", server_id);
    if (!name) return std::nullopt;
    return *name;
  });
}

void note_run(ConnectorState& state, const RemoteRun& run, std::string_view text) {
  connector_warn(state, "run " + run.id, text);
}

void refuse_run(ConnectorState& state, const RemoteRun& run, std::string_view reason) {
  int64_t now = state.clocks.wall();
  auto written = state.core->with_db([&](sqlite::Database& db) {
    return record_connector_run(db, run, std::nullopt, std::string(reason), now);
  });
  if (!written) note_run(state, run, written.error().message);
}

// Hands the queued task (its run recorded with it) its run-scoped facts.
void hand_over_task(ConnectorState& state, const RunAgent& who, const RemoteRun& run, int64_t task_id,
                    const CodeLinkRead& link) {
  auto& core = *state.core;
  const bool runner_mode = state.runner_host != nullptr;
  if (who.row.mcp_server_id && run.run_token) {
    if (auto server = run_token_server(core, *who.row.mcp_server_id)) {
      core.run_mcp_tokens.with([&](auto& table) { table[task_id] = {*server, *run.run_token}; });
    }
  }
  if (runner_mode && run.computer_use) {
    if (auto limits = computer_use_limits(*run.computer_use)) {
      auto model = computer_use_model(*run.computer_use);
      auto logs = core.computer.run_logs;
      std::lock_guard lock(logs->mutex);
      auto& entry = logs->by_task[task_id];
      entry.run_id = run.id;
      entry.attempt = run.attempt;
      entry.started_at = state.clocks.wall();
      entry.max_actions = limits->max_actions;
      entry.max_seconds = limits->max_seconds;
      entry.subagent_model = model ? std::optional(model->model) : std::nullopt;
      entry.subagent_effort = model ? std::optional(model->effort) : std::nullopt;
    }
  }
  if (runner_mode) connector_log(state, fmt::format("connector: run {}: code link {}", run.id, code_link_words(link)));
  if (link.link) {
    if (link.link->deploy) workspace::set_handover_run_id(core.data_dir.string(), task_id, run.id);
    set_run_folder_grant(core, task_id, *link.link);
  }
  if (run.learn && run.learn->is_object() && !run.computer_use && !json_true(run.no_secrets)) {
    auto prompt = run.learn->find("prompt");
    if (prompt != run.learn->end() && prompt->is_string()) {
      const auto& text = prompt->get_ref<const std::string&>();
      if (!text::trim(text).empty() && text::char_count(text) <= kLearnPromptMaxChars)
        run::set_run_learn_prompt(core.data_dir.string(), task_id, run::RunLearnPrompt{run.id, text});
    }
  }
  run::set_connector_run_entry(core, task_id, run.id);
  state.run_tasks[run.id] = task_id;
}

rt::Task<void> start_one_run(ConnectorState& state, const RemoteRun& run) {
  auto& core = *state.core;
  // A repeat is dropped; a higher attempt takes back what the old task was handed.
  auto rows = core.with_db([](sqlite::Database& db) { return load_connector_runs(db); });
  auto row = std::ranges::find(rows, run.id, &ConnectorRunRow::remote_id);
  if (row != rows.end()) {
    if (row->attempt >= run.attempt) co_return;
    state.screen_summaries_sent.erase(run.id);
    if (auto old = state.run_tasks.find(run.id); old != state.run_tasks.end()) withdraw_run_entries(core, old->second);
  }

  auto who = agent_of_run(core, run.agent_id);
  if (!who) {
    refuse_run(state, run, "unknown_agent");
    co_return;
  }
  auto reading = read_code_link(state, *who, run);
  auto link = co_await std::move(reading);

  auto task_id = run.task_id ? uuid_text(*run.task_id) : std::nullopt;
  auto title = run.task_title ? clean_task_title(*run.task_title) : std::nullopt;
  std::optional<Result<int64_t>> chosen;
  if (json_true(run.new_thread) && task_id) {
    chosen = task_thread(core, *who, *task_id, title, run.prompt, link.link);
  } else if (json_true(run.new_thread)) {
    chosen = browser_session_thread(core, who->agent.id);
  } else if (link.link) {
    chosen = dev_folder_thread(core, who->agent.id, link.link->folder_id);
  } else if (run.dev_folder_id && folder_id_text(*run.dev_folder_id)) {
    if (who->row.kind == "coding") chosen = dev_folder_thread(core, who->agent.id, run.dev_folder_id->get<std::string>());
  } else if ((!run.dev_folder_id || run.dev_folder_id->is_null()) && task_id && who->row.kind == "coding" &&
             who->agent.coding.enabled && who->agent.coding.workspace_mode == "worktree") {
    auto choosing = worktree_task_thread(state, *who, run, *task_id, title);
    if (auto thread = co_await std::move(choosing)) chosen = *thread;
  }
  if (chosen && !*chosen) {
    refuse_run(state, run, refusal_text(chosen->error()));
    co_return;
  }

  auto choice = run_prompt_choice(run, state.runner_host != nullptr);
  chat::ThreadPrompt prompt;
  prompt.agent_id = who->agent.id;
  prompt.content = std::move(choice.prompt);
  if (chosen) prompt.thread_id = **chosen;
  prompt.effort = choice.effort;
  prompt.no_secrets = json_true(run.no_secrets);
  // The run's record goes in with its task: a task without it would run unreported, and the
  // service, never told, would hand the run again.
  const int64_t now = state.clocks.wall();
  prompt.with_task = [&](sqlite::Database& db, int64_t task) { return record_connector_run(db, run, task, std::nullopt, now); };
  auto queued = chat::queue_thread_prompt(core, prompt);
  if (!queued) {
    refuse_run(state, run, refusal_text(queued.error()));
    co_return;
  }
  hand_over_task(state, *who, run, queued->id, link);
}

}  // namespace

sqlite::Result<void> record_connector_run(sqlite::Database& db, const RemoteRun& run, std::optional<int64_t> task_id,
                                          const std::optional<std::string>& fail_reason, int64_t now_ms) {
  auto title = run.task_title ? clean_task_title(*run.task_title) : std::nullopt;
  auto remote_task = run.task_id ? uuid_text(*run.task_id) : std::nullopt;
  auto written = db.execute(
      "INSERT OR REPLACE INTO connector_runs (remote_id, agent_remote_id, local_task_id, attempt, last_status, "
      "last_report_at, fail_reason, created_at, task_title, remote_task_id) "
      "VALUES (?1, ?2, ?3, ?4, NULL, 0, ?5, ?6, ?7, ?8)",
      run.id, run.agent_id, task_id, run.attempt, fail_reason, now_ms, title, remote_task);
  if (!written) return std::unexpected(written.error());
  return {};
}

bool code_link_branch_ok(std::string_view b) {
  if (b.empty() || b.size() > 100) return false;
  auto ok = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  };
  if (!std::all_of(b.begin(), b.end(), ok)) return false;
  if (b.front() == '-' || b.front() == '/' || b.front() == '.' || b.back() == '/' || b.back() == '.') return false;
  return b.find("..") == std::string_view::npos && b.find("//") == std::string_view::npos;
}

RunPromptChoice run_prompt_choice(const RemoteRun& run, bool runner_mode) {
  RunPromptChoice out{run.prompt, std::nullopt};
  bool fixed = json_true(run.effort_fixed);
  if (run.effort && run.effort->is_string()) {
    const auto& word = run.effort->get_ref<const std::string&>();
    if (word == "low" || word == "medium" || word == "high") out.effort = core::EffortChoice{word, fixed};
  }
  if (!runner_mode || !run.computer_use || !run.computer_use->is_object()) return out;
  bool subagent = computer_use_model(*run.computer_use).has_value();
  out.prompt = run.prompt + "\n\n" + std::string(subagent ? kScreenSubagentNote : kScreenSelfNote);
  if (!subagent && !fixed) {
    auto lower = text::to_lower(run.prompt);
    for (auto phrase : {"computer use", "computer-use", "on this mac", "on my mac", "sur ce mac", "sur mon mac"}) {
      if (lower.find(phrase) == std::string::npos) continue;
      out.effort = core::EffortChoice{"low", true};
      break;
    }
  }
  return out;
}

void withdraw_run_entries(core::Core& core, int64_t task_id) {
  // Its screen work stops before its budget goes: without the budget there is no run to refuse.
  computer::refuse_computer_for_task(core, task_id, "the run was cancelled");
  computer::forget_service_run(core, task_id);
  core.run_mcp_tokens.with([&](auto& table) { table.erase(task_id); });
  (void)run::take_run_learn_prompt(core.data_dir.string(), task_id);
  drop_run_folder_grant(core, task_id);
  workspace::drop_handover_run_id(core.data_dir.string(), task_id);
  run::drop_connector_run_entry(core, task_id);
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  logs->by_task.erase(task_id);
}

void forget_run_task(core::Core& core, int64_t task_id) {
  core.run_mcp_tokens.with([&](auto& table) { table.erase(task_id); });
  core.run_errors.with([&](auto& errors) { errors.erase(task_id); });
  run::drop_connector_run_entry(core, task_id);
  computer::forget_service_run(core, task_id);
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  logs->by_task.erase(task_id);
}

rt::Task<void> start_remote_runs(ConnectorState& state, std::vector<RemoteRun> runs) {
  for (const auto& run : runs) {
    auto starting = start_one_run(state, run);
    co_await std::move(starting);
  }
}

}  // namespace pellakin::connector
