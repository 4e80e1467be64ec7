#include "engine/src/serve/shutdown.hpp"

#include <signal.h>

#include <cstdio>
#include <vector>

#include "base/core/clock.hpp"

#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/coding_git/script_runs.hpp"
#include "engine/src/coding_git/terminals.hpp"
#include "engine/src/platform_commands/keep_awake.hpp"
#include "engine/src/provider_admin/sign_in_host.hpp"
#include "engine/src/telegram/bot_loop.hpp"
#include "engine/src/voice/active_downloads.hpp"
#include "engine/src/voice/voice_gate.hpp"

namespace pellakin::serve {

void shutdown_activity(core::Core& core) {
  platform::stop_keep_awake(core.keep_awake);

  telegram::stop_telegram_bot(core);
  // The voice assistant: its loop ends, its listener and speech stop.
  std::shared_ptr<core::AssistantTask> assistant;
  core.assistant.task.with([&](std::shared_ptr<core::AssistantTask>& slot) { assistant.swap(slot); });
  if (assistant) assistant->stop();
  approvals::expire_approvals(core, approvals::ApprovalFilter::every());
  provider_admin::end_all_sign_ins(core);

  // Kept-alive agent programs: out of the table first, killed outside its lock.
  core::stop_warm_processes(*core.warm_processes, [](const core::WarmProcessKey&) { return true; });

  // A speech download or recogniser install: its curl group is killed, its task ends "Cancelled".
  voice::cancel_any_download(core);
  // No local recogniser starts any more; waiting requests are answered that the engine is stopping.
  voice::close_voice_gate(core);

  // Terminals of this engine state: out of the registry and hung up.
  coding_git::hang_up_terminals_of_owner(&core);

  // Script runs: their runners record the ends, before the process goes on to end.
  coding_git::kill_all_scripts();
  (void)coding_git::wait_for_script_runners(std::chrono::seconds(3));

  // One-shot children: their guards remove the entries once they see the child end.
  core.one_shot_children.with([](std::map<std::string, pid_t>& children) {
    for (const auto& [key, group] : children) {
      if (group > 0) process::kill_process_group(group);
    }
  });
}

void checkpoint_wal(core::Core& core) {
  shutdown_activity(core);
  // The runs' programs are gone now: what changes in their folders from here on is not theirs,
  // and the next start's steps for their turns leave it.
  const int64_t cut = now_unix_ms() / 1000;
  core.with_db([&](sqlite::Database& db) {
    (void)db.execute("UPDATE tasks SET cut_at = ?1 WHERE status = 'running' AND cut_at IS NULL", cut);
    auto st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    auto done = st ? st->step() : sqlite::Result<bool>(std::unexpected(st.error()));
    if (!done) std::fprintf(stderr, "database checkpoint failed: %s\n", done.error().message.c_str());
  });
}

}  // namespace pellakin::serve
