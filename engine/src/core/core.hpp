#pragma once
// The engine state shared by every command and task. Each subsystem adds its registry here as
// a member of its own, created empty in open_core, each behind its own lock; there is no lock
// over the whole record. The database lock is released before events, wake-ups or other
// registries are touched (side effects wait in an EffectBatch, effects.hpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/agent_record/assistant_progress.hpp"
#include "engine/src/core/prompt_marks.hpp"
#include "engine/src/core/approval_outcome.hpp"
#include "engine/src/core/git_place.hpp"
#include "engine/src/core/host_states.hpp"
#include "engine/src/core/ipc_state.hpp"
#include "engine/src/core/locked.hpp"
#include "engine/src/core/notify.hpp"
#include "engine/src/core/one_shot.hpp"
#include "engine/src/core/read_connections.hpp"
#include "engine/src/core/run_gate.hpp"
#include "engine/src/core/run_registries.hpp"
#include "engine/src/core/secret_store.hpp"
#include "engine/src/core/sign_ins.hpp"
#include "engine/src/core/telegram_bot_state.hpp"

namespace pellakin::voice {
struct AssistantHandles;
}

namespace pellakin::core {

// Where every event goes after the event hooks: the serve host's hub, or the runner's drop.
// The payload is the sink's own: an event built for the call is moved in, not copied.
using EventSink = std::function<void(std::string_view name, Json payload)>;

// The running hands-free assistant as the settings follow-up sees it; the voice subsystem
// provides it through AssistantSlots::start. Its agent-event message carries the events of the
// agent it follows (the progress hook).
class AssistantTask : public agent::AssistantInbox {
 public:
  virtual ~AssistantTask() = default;
  // The settings-changed message; false when the task no longer reads its channel.
  virtual bool settings_changed() = 0;
  // The stop message, then: stopping, work in progress dropped, listening, transcription and
  // speech cancelled, and the idle notch frame unless the overlay is idle already.
  virtual void stop() = 0;
  // Every stop of agents: what the assistant hears and says is dropped.
  virtual void silence() {}
  // The assistant_stop command: silenced, and the agents' work stopped.
  virtual void stop_all() {}
  // The speak test while the assistant runs.
  virtual void say(std::string) {}
};

// What the assistant last showed, for assistant_status (state code 0 "off" ... 9 "error").
struct AssistantStatusSnapshot {
  int state = 0;
  std::optional<std::string> detail;
  std::string mic_permission;
  std::optional<std::string> last_error;
};

// One system-wide hotkey at a time. The callback may run on any thread; it gets false when the
// hotkey fires.
class HotkeyRegistrar {
 public:
  virtual ~HotkeyRegistrar() = default;
  virtual Result<void> register_hotkey(const std::string& hotkey, std::function<void(bool)> callback) = 0;
  virtual void unregister() = 0;
};

struct Core;

// The voice assistant and stop-hotkey slots, each behind its own lock.
struct AssistantSlots {
  using ProgressSpeech = agent::ProgressSpeech;
  Locked<std::optional<std::string>> agent;
  Locked<ProgressSpeech> progress;
  // When the progress hook last spoke a label; its lock serialises the 12-second test. Applying
  // settings leaves it alone.
  Locked<std::optional<std::chrono::steady_clock::time_point>> progress_last_spoken;
  // The assistant's speech output; none until the voice subsystem provides one.
  Locked<std::shared_ptr<agent::SpeechOutput>> speech;
  Locked<std::shared_ptr<AssistantTask>> task;
  // The ports the assistant is built from (speaker, wake check, microphone, hotkey, transcriber,
  // clock), made when the engine opens.
  Locked<std::shared_ptr<voice::AssistantHandles>> handles;
  // None before the running assistant first stored a state.
  Locked<std::optional<AssistantStatusSnapshot>> status;
  Locked<std::optional<Json>> last_notch;
  std::atomic<uint64_t> notch_seq{0};
  // When the speak test was last accepted (monotonic).
  Locked<std::optional<std::chrono::steady_clock::time_point>> speak_test_at;
  // What the progress hook keeps about the work it follows (its own record); empty when none.
  Locked<std::shared_ptr<void>> follow;
  // Set once at opening by the subsystems that provide them; unset, nothing starts or stops.
  std::function<std::shared_ptr<AssistantTask>(const std::shared_ptr<Core>&)> start;
  std::function<void(const std::shared_ptr<Core>&, std::string_view reason)> stop_everything;

  Locked<std::optional<std::string>> stop_hotkey;
  Locked<std::optional<std::string>> stop_hotkey_error;
  Locked<std::shared_ptr<HotkeyRegistrar>> registrar;
};

// What starts a git of the engine's (or a hook) inside the runs' walls: the command, and the
// agent's own layer of the home where those walls keep what it writes there (the home seen
// through the layer's folder), when they layer the home.
struct GitWalls {
  struct HomeLayer {
    std::string home, layer;
  };
  GitWalls(process::Command command, std::optional<HomeLayer> home_layer = std::nullopt)
      : command(std::move(command)), home_layer(std::move(home_layer)) {}
  process::Command command;
  std::optional<HomeLayer> home_layer;
};

struct Core : std::enable_shared_from_this<Core> {
  std::filesystem::path data_dir;

  // The one engine database connection. Hold `db_mutex` for every use (see with_db).
  std::mutex db_mutex;
  sqlite::Database db;
  // Read-only connections to the same file, for reads that need not wait for `db_mutex`.
  ReadConnections readers;

 private:
  // The Core whose database lock this thread holds through with_db, if any.
  static inline thread_local const Core* db_holder = nullptr;
  struct HeldHere {
    const Core* previous;
    explicit HeldHere(const Core* core) : previous(std::exchange(db_holder, core)) {}
    ~HeldHere() { db_holder = previous; }
  };
  // The read-only connection this thread's with_db calls use for this Core, if any.
  struct ReaderHere {
    const Core* core;
    sqlite::Database* db;
  };
  static inline thread_local ReaderHere reader_here{nullptr, nullptr};

 public:
  // While alive, every with_db of this Core on this thread runs on `reader`, without the lock:
  // for steps that only read (a write fails there).
  class ReadingOn {
   public:
    ReadingOn(const Core& core, sqlite::Database& reader) : previous_(std::exchange(reader_here, {&core, &reader})) {}
    ReadingOn(const ReadingOn&) = delete;
    ReadingOn& operator=(const ReadingOn&) = delete;
    ~ReadingOn() { reader_here = previous_; }

   private:
    ReaderHere previous_;
  };

  // A read-only connection for a ReadingOn, or none (read under the lock then).
  ReadConnections::Lease take_reader() { return readers.take(db.path()); }

  // Runs `f(db)` under the database lock and returns what it returns. Called again from inside
  // `f` on the same thread, it runs under the hold it is in, so one step can keep the lock over
  // several that each take it (a remote call's checks, command and audit row).
  template <class F>
  auto with_db(F&& f) {
    if (reader_here.core == this) return std::forward<F>(f)(*reader_here.db);
    return with_writer(std::forward<F>(f));
  }

  // As with_db, but always on the writing connection, also inside a ReadingOn: for a write
  // that a read-only step may come to (its audit row).
  template <class F>
  auto with_writer(F&& f) {
    if (db_holder == this) return std::forward<F>(f)(db);
    std::lock_guard lock(db_mutex);
    HeldHere held{this};
    return std::forward<F>(f)(db);
  }

  // Runs `f(db)` on a read-only connection when one can be had, else as with_db: for reads only.
  template <class F>
  auto with_reader(F&& f) {
    if (reader_here.core == this || db_holder == this) return with_db(std::forward<F>(f));
    auto lease = take_reader();
    if (!lease) return with_db(std::forward<F>(f));
    ReadingOn here(*this, lease.db());
    return std::forward<F>(f)(lease.db());
  }

  // Set once at opening, read without a lock afterwards.
  std::string claude_program = "claude";
  std::string codex_program = "codex";
  std::filesystem::path claude_projects_dir;
  EventSink event_sink;

  // Agent id -> the wake-up of that agent's run loop (the loop registers it).
  Locked<std::map<std::string, std::shared_ptr<Notify>>> run_loop_notifiers;
  // Agent id -> stops that agent's run loop (and every run it started).
  Locked<std::map<std::string, std::function<void()>>> run_loop_stops;
  // Starts an agent's run loop; set once at opening by the host. Unset, starting a queue only
  // registers its wake-up, so wake-ups sent meanwhile are kept.
  std::function<void(Core&, std::string_view agent_id, std::optional<bool> queued)> run_queue_starter;
  // Starts ipc.sock unless it listens already (an agent that works with others needs it); set
  // once at opening by the host. Unset, nothing is started.
  std::function<void(const std::shared_ptr<Core>&)> ipc_server_starter;
  void start_ipc_server(const std::shared_ptr<Core>& self) {
    if (ipc_server_starter) ipc_server_starter(self);
  }
  // The shell a worktree's setup step of an agent starts through: the agent's own confinement,
  // none (the engine's own child), or the reason nothing may start. Set once at opening; unset,
  // steps run as the engine's own children.
  std::function<Result<std::optional<process::Command>>(Core&, const agent::Agent&, const std::string& folder)>
      setup_confinement;
  // The confinement `program` starts through in `folder` (GitWalls) where a sandboxed run may write it, as
  // `place.walls` says (git_place.hpp): the engine's own step (it sees every file, writes only
  // where that run may and in the folders of `also`, which the command makes, removes or is
  // granted, and runs nothing of the run's), or a run's step for code a run could have written
  // (inside that run's own walls, `also` unused); never both in one process tree. None when no
  // such run may write there, or the reason nothing must start. Set once at opening; unset, git
  // runs as the engine's own child.
  std::function<Result<std::optional<GitWalls>>(Core&, const std::string& folder, const std::string& program,
                                                const std::vector<std::string>& also, const GitPlace& place)>
      git_confinement;
  // The existing paths at or below `folder` that a sandboxed run's walls hide from it: those of
  // `agent_id`'s runs when given, else those the walls of the engine's step in `folder` hide
  // (the narrowest walls of the runs that may write its tree, as git_confinement gives them).
  // What the engine's own steps (which see every file) hand a run leaves them out: a checkpoint,
  // the Commit's staging, a file copied for a run. Set once at opening; unset, nothing is hidden.
  std::function<Result<std::vector<std::string>>(Core&, const std::string& folder, const std::string& agent_id)>
      hidden_from_runs;
  // The search path of the programs the engine starts for the user (gh, the password managers'
  // programs): the engine's own less every agent's folder, existing or not, and every relative
  // one, where a run could place a program of the name. Read through core::user_program_path
  // (user_programs.hpp). Set once at opening; unset, the system's program folders.
  std::function<std::string()> user_programs_path;
  // Agents being stopped (their queued tasks are cancelled at the next look).
  Locked<std::set<std::string>> stopping_agents;
  // Task id -> why a stop was asked for, read by the run that ends.
  Locked<std::map<int64_t, std::string>> stop_reasons;
  // Task id -> the last error of its run (at most 500, none older than an hour).
  Locked<std::map<int64_t, RunError>> run_errors;
  // Agent id -> the earliest time (Unix ms) it may go back to its own model.
  Locked<std::map<std::string, int64_t>> return_after;
  // Task id -> the channel run of a channel task.
  Locked<std::map<int64_t, ChannelRun>> channel_runs;
  // Task id -> the running turn of that task.
  Locked<std::map<int64_t, LiveTurn>> live_turns;
  // Admission number -> a tool call being answered (approvals::AdmittedCallReach).
  Locked<std::map<uint64_t, AdmittedCall>> admitted_calls;
  // Task id -> the answer text streamed so far (the run engine adds and removes entries; the
  // turn's live deltas only append).
  Locked<std::map<int64_t, std::string>> live_text_buffers;
  // The process table: one entry per running child program, key -> process group id, all killed
  // at shutdown. Keys of task children carry agent, chat and task (run/child_guard.hpp).
  Locked<std::map<std::string, pid_t>> one_shot_children;
  // Pid of a started agent program -> its agent. Only pids of 2 and more; the entry goes with
  // the program's entry in the process table.
  Locked<std::map<pid_t, std::string>> process_owner_map;
  // The last agent-process listing by pid; only the listing and the stop of one use it.
  Locked<std::map<int32_t, AgentProcess>> listed_processes;
  // Approval id -> the answer channel of the task waiting on it.
  Locked<std::map<int64_t, OneShotSender<ApprovalOutcome>>> approval_waiters;
  Locked<std::chrono::seconds> approval_wait_limit{std::chrono::seconds(3600)};

  Locked<std::shared_ptr<SecretStore>> vault;
  Locked<std::string> child_path;

  // Held by the trace writer, reader and clearing for their whole file work.
  std::mutex trace_log_lock;
  std::atomic<bool> trace_enabled{false};

  KeepAwake keep_awake;
  ComputerState computer;
  VoiceState voice;
  AssistantSlots assistant;

  std::shared_ptr<WarmProcessTable> warm_processes = std::make_shared<WarmProcessTable>();
  // "{agent}#{task}" -> the steering channel of that running claude turn.
  Locked<std::map<std::string, SteerEntry>> steer_channels;
  // The engine-wide run slots.
  std::shared_ptr<RunGate> run_slots = std::make_shared<RunGate>(0);
  // Task ids of queued prompts not yet claimed: served first at the run gate; the claim and the
  // cancel of a queued task remove them.
  core::PendingPromptSet prompt_task_ids;
  // Task id -> the effort a queued prompt asked for; the provider turn reads it.
  core::EffortMap task_effort_overrides;
  UsageWindows usage_windows;
  Locked<CooldownMap> model_cooldowns;
  // Task id -> the usage hold of that task.
  Locked<std::map<int64_t, UsageHold>> usage_holds;
  // Task ids whose owner chose to wait for their hold to end.
  Locked<std::set<int64_t>> waiting_tasks;
  // Agent id -> further tasks held while the agent's hold already existed (each once).
  Locked<std::map<std::string, std::vector<int64_t>>> held_task_lists;
  // Task id -> the provider-outage retries already scheduled for it; kept while the task waits
  // held, forgotten when it ends.
  Locked<std::map<int64_t, int64_t>> outage_retries;

  IpcState ipc;
  SignIns sign_ins;
  TelegramBotState telegram;

  // Notes of runs for the service connector, (task id, text) in the order they were added.
  Locked<std::vector<std::pair<int64_t, std::string>>> run_notes;
  // Agents whose workspace got a repository creation attempt in this process; never emptied.
  Locked<std::set<std::string>> repo_creation_tried;
  // Raised when a workspace got linked to a repository; the connector takes it.
  std::atomic<bool> repo_refresh_flag{false};

  // Task id -> (MCP server name, bearer token) a handed-over run must use; the connector fills
  // it, the run's MCP configuration reads it, the run's end removes it.
  Locked<std::map<int64_t, std::pair<std::string, std::string>>> run_mcp_tokens;
  // Agents whose conversation summary job runs, and when each agent's last job failed (Unix ms).
  Locked<std::set<std::string>> summaries_in_progress;
  Locked<std::map<std::string, int64_t>> summary_failures;
};

using CorePtr = std::shared_ptr<Core>;

}  // namespace pellakin::core
