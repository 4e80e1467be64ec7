#include "engine/src/dispatch/table.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/voice/assistant_commands.hpp"
#include "engine/src/voice/assistant_follow.hpp"
#include "engine/src/agent/claude_sessions.hpp"
#include "engine/src/agent/queue_order.hpp"
#include "engine/src/automation/automation_commands.hpp"
#include "engine/src/automation/webhook_commands.hpp"
#include "engine/src/automation/webhooks.hpp"
#include "engine/src/agent/coding_command.hpp"
#include "engine/src/coding_git/file_diff.hpp"
#include "engine/src/coding_git/checkpoint_restore.hpp"
#include "engine/src/coding_git/diff_source.hpp"
#include "engine/src/coding_git/diff_views.hpp"
#include "engine/src/coding_git/git_reads.hpp"
#include "engine/src/coding_git/pull_requests.hpp"
#include "engine/src/coding_git/thread_interaction.hpp"
#include "engine/src/computer/computer_log_command.hpp"
#include "engine/src/computer/computer_status.hpp"
#include "engine/src/coding_git/git_writes.hpp"
#include "engine/src/workspace/script_commands.hpp"
#include "engine/src/workspace/coding_ports.hpp"
#include "engine/src/workspace/editor_list.hpp"
#include "engine/src/workspace/terminal_commands.hpp"
#include "engine/src/workspace/worktree_cleanup.hpp"
#include "engine/src/workspace/file_browser.hpp"
#include "engine/src/run/route_log.hpp"
#include "engine/src/computer/browser_profiles.hpp"
#include "engine/src/computer/cookie_import.hpp"
#include "engine/src/computer/decision_commands.hpp"
#include "engine/src/workspace/file_list_command.hpp"
#include "engine/src/workspace/file_reader.hpp"
#include "engine/src/agent/create_agent.hpp"
#include "engine/src/agent/folder_settings.hpp"
#include "engine/src/agent/import_apply.hpp"
#include "engine/src/agent/list_commands.hpp"
#include "engine/src/agent/computer_command.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/agent_record/field_checks.hpp"
#include "engine/src/agent_record/model_choice.hpp"
#include "engine/src/agent/savers_command.hpp"
#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/agent/update_agent.hpp"
#include "engine/src/agent/usage_holds.hpp"
#include "engine/src/chat/agent_processes.hpp"
#include "engine/src/cloud/cloud_commands.hpp"
#include "engine/src/chat/storage_overview.hpp"
#include "engine/src/run/activity_stats_command.hpp"
#include "engine/src/task_run/cancel_task_command.hpp"
#include "engine/src/export/archive_inspection.hpp"
#include "engine/src/chat/chat_commands.hpp"
#include "engine/src/chat/chat_reshape_commands.hpp"
#include "engine/src/agent/delete_agent_command.hpp"
#include "engine/src/task_run/delete_history_command.hpp"
#include "engine/src/agent/duplicate_agent_command.hpp"
#include "engine/src/chat/send_message_command.hpp"
#include "engine/src/task_run/send_now_command.hpp"
#include "engine/src/turn/steer_message_command.hpp"
#include "engine/src/turn/history_commands.hpp"
#include "engine/src/provider_admin/diagnostics_export.hpp"
#include "engine/src/chat/notify_compact_commands.hpp"
#include "engine/src/chat/queued_edit_commands.hpp"
#include "engine/src/chat/search_command.hpp"
#include "engine/src/task_run/swarm_commands.hpp"
#include "engine/src/run/usage_stats_command.hpp"
#include "engine/src/provider_admin/tool_status.hpp"
#include "engine/src/chat/timings_commands.hpp"
#include "engine/src/turn/side_question_command.hpp"
#include "engine/src/approvals/approval_commands.hpp"
#include "engine/src/channels/channel_admin_commands.hpp"
#include "engine/src/channels/channel_edit_commands.hpp"
#include "engine/src/channels/channel_message_commands.hpp"
#include "engine/src/channels/channel_task_commands.hpp"
#include "engine/src/core/trace_commands.hpp"
#include "engine/src/settings/settings_commands.hpp"
#include "engine/src/export/data_commands.hpp"
#include "engine/src/goals/goal_commands.hpp"
#include "engine/src/goals/goal_inputs.hpp"
#include "engine/src/goals/goal_start.hpp"
#include "engine/src/platform_commands/platform_commands.hpp"
#include "engine/src/mcp/commands.hpp"
#include "engine/src/memory/memory_commands.hpp"
#include "engine/src/memory/section_commands.hpp"
#include "engine/src/memory/skill_commands.hpp"
#include "engine/src/provider_admin/commands.hpp"
#include "engine/src/telegram/telegram_commands.hpp"
#include "engine/src/vault/commands.hpp"
#include "engine/src/vault/composio_agent_commands.hpp"
#include "engine/src/vault/composio_commands.hpp"
#include "engine/src/vault/composio_connections.hpp"
#include "engine/src/workflows/followup_commands.hpp"
#include "engine/src/workflows/routine_commands.hpp"
#include "engine/src/workflows/routine_run_list.hpp"
#include "engine/src/workflows/upcoming_runs.hpp"
#include "engine/src/workflows/wait_commands.hpp"
#include "engine/src/workflows/workflow_commands.hpp"
#include "engine/src/voice/model_download.hpp"
#include "engine/src/voice/recogniser_install.hpp"
#include "engine/src/voice/transcribe.hpp"
#include "engine/src/voice/voice_status.hpp"

namespace pellakin::dispatch {
namespace {

using enum CommandKind;
using A = ArgType;
constexpr ArgNeed opt = ArgNeed::optional;
constexpr ArgNeed req = ArgNeed::required;

// A row's handler is the function that serves it. Refused rows answer "Not available remotely"
// and read nothing.
const CommandEntry kTable[] = {
    // voice
    {"voice :: voice_status", Blocking, voice::voice_status_command, "core", {}},
    {"voice :: voice_download_model", Blocking, voice::voice_download_model_command, "core", {{"id", A::text}}},
    {"voice :: voice_install_cli", Blocking, voice::voice_install_cli_command, "core", {}},
    {"voice :: voice_cancel_download", Blocking, voice::voice_cancel_download_command, "core", {{"id", A::text}}},
    {"voice :: voice_remove_model", Blocking, voice::voice_remove_model_command, "core", {{"id", A::text}}},
    {"voice :: voice_transcribe", InPlace, voice::voice_transcribe_command, "core",
     {{"audio", A::text}, {"language", A::text, opt}}},

    // assistant
    {"assistant :: assistant_status", Blocking, voice::assistant_status_command, "core", {}},
    {"assistant :: assistant_set_enabled", Blocking, voice::assistant_set_enabled_command, "core", {{"enabled", A::flag}}},
    {"assistant :: assistant_speak_test", Blocking, voice::assistant_speak_test_command, "core", {{"text", A::text}}},
    {"assistant :: assistant_stop", Blocking, voice::assistant_stop_command, "core", {}},
    {"assistant :: notch_metrics", Blocking, voice::notch_metrics_command, "core", {}},

    // chat_cmds
    {"chat_cmds :: delete_message", Blocking, chat::delete_message_command, "core", {{"message_id", A::i64}}},
    {"chat_cmds :: run_as_thread", Blocking, chat::run_as_thread_command, "core", {{"task_id", A::i64}}},
    {"chat_cmds :: get_todos", Blocking, chat::get_todos_command, "core", {{"task_id", A::i64}}},
    {"chat_cmds :: list_subagents", Blocking, chat::list_subagents_command, "core", {{"task_id", A::i64}}},
    {"chat_cmds :: duplicate_agent", Blocking, agent::duplicate_agent_command, "core",
     {{"id", A::text}, {"memories", A::flag, opt}}},
    {"chat_cmds :: stop_all_agents", Blocking, agent::stop_all_agents_command, "core", {}},
    {"chat_cmds :: set_section_parent", Blocking, memory::set_section_parent_command, "core",
     {{"id", A::i64}, {"parent_id", A::i64, opt}}},
    {"chat_cmds :: mark_chat_read", Blocking, chat::mark_chat_read_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"message_id", A::i64, opt}}},
    {"chat_cmds :: mark_chat_unread", Blocking, chat::mark_chat_unread_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"message_id", A::i64, opt}}},
    {"chat_cmds :: list_chat_reads", Blocking, chat::list_chat_reads_command, "core", {{"agent_id", A::text, opt}}},
    {"chat_cmds :: list_routine_runs", Blocking, workflows::list_routine_runs_command, "core",
     {{"routine_id", A::i64}, {"limit", A::i64, opt}}},
    {"chat_cmds :: delete_history", Blocking, task_run::delete_history_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}}},
    {"chat_cmds :: read_workspace_file", InPlace, workspace::read_workspace_file_command, "core",
     {{"agent_id", A::text}, {"path", A::text}, {"offset", A::i64, opt}, {"limit", A::i64, opt},
      {"thread_id", A::i64, opt}}},
    {"chat_cmds :: stat_workspace_paths", InPlace, workspace::stat_workspace_paths_command, "core",
     {{"agent_id", A::text}, {"paths", A::texts}, {"thread_id", A::i64, opt}}},
    {"chat_cmds :: list_workspace_dir", InPlace, workspace::list_workspace_dir_command, "core",
     {{"agent_id", A::text}, {"path", A::text, opt}, {"thread_id", A::i64, opt}}},
    {"chat_cmds :: search_workspace_files", InPlace, workspace::search_workspace_files_command, "core",
     {{"agent_id", A::text}, {"query", A::text, opt}, {"r#type", A::text, opt}, {"sort", A::text, opt},
      {"limit", A::i64, opt}, {"thread_id", A::i64, opt}}},
    {"chat_cmds :: save_attachment", InPlace, chat::save_attachment_command, "core", {{"id", A::i64}}},
    {"chat_cmds :: branch_thread", InPlace, chat::branch_thread_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"message_id", A::i64}}},
    {"chat_cmds :: ask_side_question", InPlace, turn::ask_side_question_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"question", A::text}}},
    {"chat_cmds :: storage_overview", InPlace, chat::storage_overview_command, "core", {}},
    {"chat_cmds :: storage_cleanup", InPlace, chat::storage_cleanup_command, "core", {{"kind", A::text}}},
    {"chat_cmds :: activity_stats", InPlace, run::activity_stats_command, "core", {}},
    {"chat_cmds :: list_agent_processes", InPlace, chat::list_agent_processes_command, "core", {}},
    {"chat_cmds :: stop_agent_process", InPlace, chat::stop_agent_process_command, "core", {{"pid", A::i32}}},
    {"chat_cmds :: send_now", InPlace, task_run::send_now_command, "core",
     {{"agent_id", A::text}, {"task_id", A::i64}}},
    {"chat_cmds :: inspect_archive", InPlace, xfer::inspect_archive_command, "core", {{"path", A::text}}},
    {"chat_cmds :: open_external", Refused, not_available_remotely, "core", {{"url", A::value, opt}}},
    {"chat_cmds :: reveal_path", Refused, not_available_remotely, "core",
     {{"agent_id", A::value, opt}, {"path", A::value, opt}, {"thread_id", A::value, opt}}},
    {"chat_cmds :: open_path", Refused, not_available_remotely, "core",
     {{"agent_id", A::value, opt}, {"path", A::value, opt}, {"thread_id", A::value, opt}}},

    // goal
    {"goal :: goal_estimate", Blocking, goals::goal_estimate_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"mode", A::text}, {"items", A::i64, opt},
      {"budgets", A::value, opt, checks_as<goals::read_goal_budgets>}}},
    {"goal :: goal_start", Blocking, goals::goal_start_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"condition", A::text}, {"mode", A::text},
      {"check", A::value, req, checks_as<goals::read_goal_check>},
      {"budgets", A::value, req, checks_as<goals::read_goal_budgets>},
      {"options", A::value, opt, checks_as<goals::read_goal_options>}, {"items", A::texts, opt},
      {"consent_usd", A::f64, opt}}},
    {"goal :: goal_get", Blocking, goals::goal_get_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}}},
    {"goal :: goal_list", Blocking, goals::goal_list_command, "core",
     {{"agent_id", A::text}, {"limit", A::i64, opt}}},
    {"goal :: goal_pause", Blocking, goals::goal_pause_command, "core", {{"goal_id", A::i64}}},
    {"goal :: goal_resume", Blocking, goals::goal_resume_command, "core", {{"goal_id", A::i64}}},
    {"goal :: goal_stop", Blocking, goals::goal_stop_command, "core", {{"goal_id", A::i64}}},
    {"goal :: goal_edit", Blocking, goals::goal_edit_command, "core",
     {{"goal_id", A::i64}, {"condition", A::text, opt},
      {"budgets", A::value, opt, checks_as<goals::read_goal_budgets>},
      {"options", A::value, opt, checks_as<goals::read_goal_options>}, {"consent_usd", A::f64, opt}}},
    {"goal :: goal_events", Blocking, goals::goal_events_command, "core",
     {{"goal_id", A::i64}, {"before", A::i64, opt}, {"limit", A::i64, opt}}},
    {"goal :: goal_items", Blocking, goals::goal_items_command, "core",
     {{"goal_id", A::i64}, {"status", A::text, opt}, {"before", A::i64, opt}, {"limit", A::i64, opt}}},
    {"goal :: goal_items_add", Blocking, goals::goal_items_add_command, "core",
     {{"goal_id", A::i64}, {"items", A::texts}}},
    {"goal :: goal_export", Blocking, goals::goal_export_command, "core",
     {{"goal_id", A::i64}, {"format", A::text}, {"path", A::text}}},

    // coding_cmds
    {"coding_cmds :: set_agent_coding", Blocking, agent::set_agent_coding_command, "core",
     {{"agent_id", A::text}, {"coding", A::value, req, checks_as<agent::read_agent_coding_value>}}},
    {"coding_cmds :: set_thread_interaction", Blocking, coding_git::set_thread_interaction_command, "core",
     {{"thread_id", A::i64}, {"mode", A::text}}},
    {"coding_cmds :: list_editors", Blocking, workspace::list_editors_command, "", {}},
    {"coding_cmds :: script_stop", Blocking, workspace::script_stop_command, "core", {{"run_id", A::text}}},
    {"coding_cmds :: list_script_runs", Blocking, workspace::list_script_runs_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}}},
    {"coding_cmds :: script_output", Blocking, workspace::script_output_command, "core", {{"run_id", A::text}}},
    {"coding_cmds :: ports_watch", Blocking, workspace::ports_watch_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"on", A::flag}}},
    {"coding_cmds :: terminal_open", Blocking, workspace::terminal_open_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"cols", A::i64}, {"rows", A::i64}}},
    {"coding_cmds :: terminal_write", Blocking, workspace::terminal_write_command, "core",
     {{"terminal_id", A::text}, {"data", A::text}}},
    {"coding_cmds :: terminal_resize", Blocking, workspace::terminal_resize_command, "core",
     {{"terminal_id", A::text}, {"cols", A::i64}, {"rows", A::i64}}},
    {"coding_cmds :: terminal_close", Blocking, workspace::terminal_close_command, "core",
     {{"terminal_id", A::text}}},
    {"coding_cmds :: terminal_replay", Blocking, workspace::terminal_replay_command, "core",
     {{"terminal_id", A::text}}},
    {"coding_cmds :: git_status", InPlace, coding_git::git_status_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}}},
    {"coding_cmds :: git_branches", InPlace, coding_git::git_branches_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}}},
    {"coding_cmds :: git_log", InPlace, coding_git::git_log_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"limit", A::u64, opt}, {"repo_path", A::text, opt}}},
    {"coding_cmds :: git_diff_meta", InPlace, coding_git::git_diff_meta_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt},
      {"source", A::value, req, checks_as<coding_git::read_diff_source>}, {"ignore_whitespace", A::flag, opt},
      {"repo_path", A::text, opt}}},
    {"coding_cmds :: git_diff_file", InPlace, coding_git::git_diff_file_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt},
      {"source", A::value, req, checks_as<coding_git::read_diff_source>}, {"path", A::text},
      {"ignore_whitespace", A::flag, opt}, {"include_large", A::flag, opt}, {"repo_path", A::text, opt}}},
    {"coding_cmds :: git_commit", InPlace, coding_git::git_commit_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"message", A::text}, {"paths", A::texts, opt},
      {"amend", A::flag, opt}}},
    {"coding_cmds :: git_push", InPlace, coding_git::git_push_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"set_upstream", A::flag, opt}}},
    {"coding_cmds :: git_fetch", InPlace, coding_git::git_fetch_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}}},
    {"coding_cmds :: git_pr_create", InPlace, coding_git::git_pr_create_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"title", A::text}, {"body", A::text, opt},
      {"draft", A::flag, opt}, {"base", A::text, opt}}},
    {"coding_cmds :: git_pr_view", InPlace, coding_git::git_pr_view_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}}},
    {"coding_cmds :: worktree_create", InPlace, coding_git::worktree_create_command, "core",
     {{"thread_id", A::i64}, {"base_ref", A::text, opt}, {"branch", A::text, opt}}},
    {"coding_cmds :: worktree_remove", InPlace, coding_git::worktree_remove_command, "core",
     {{"thread_id", A::i64}, {"force", A::flag, opt}}},
    {"coding_cmds :: checkpoint_restore", InPlace, coding_git::checkpoint_restore_command, "core",
     {{"task_id", A::i64}, {"force", A::flag, opt}}},
    {"coding_cmds :: worktree_cleanup", InPlace, workspace::worktree_cleanup_command, "core",
     {{"dry_run", A::flag, opt}}},
    {"coding_cmds :: list_workspace_files", InPlace, workspace::list_workspace_files_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"query", A::text}, {"limit", A::u64, opt}}},
    {"coding_cmds :: script_run", InPlace, workspace::script_run_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"script_id", A::text}}},
    {"coding_cmds :: list_ports", InPlace, workspace::list_ports_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}}},
    {"coding_cmds :: open_in_editor", Refused, not_available_remotely, "core",
     {{"agent_id", A::value, opt}, {"thread_id", A::value, opt}, {"path", A::value, opt}, {"line", A::value, opt},
      {"editor", A::value, opt}}},

    // savers
    {"savers :: set_agent_savers", Blocking, agent::set_agent_savers_command, "core",
     {{"id", A::text}, {"patch", A::value, req, checks_as<agent::read_savers_patch>}}},

    // computer
    {"computer :: set_agent_computer", Blocking, voice::set_agent_computer_and_stop_hotkey, "core",
     {{"id", A::text}, {"patch", A::value, req, checks_as<agent::read_computer_patch>}}},
    {"computer :: computer_stop", Blocking, agent::computer_stop_command, "core", {{"agent_id", A::text}}},
    {"computer :: list_computer_log", Blocking, computer::list_computer_log_command, "core",
     {{"agent_id", A::text}, {"limit", A::i64, opt}}},
    {"computer :: computer_status", InPlace, computer::computer_status_command, "core", {{"agent_id", A::text}}},
    {"computer :: computer_open_settings", Refused, not_available_remotely, "core", {{"pane", A::value, opt}}},

    // decision
    {"decision :: decisions_status", Blocking, computer::decisions_status_command, "core", {}},
    {"decision :: decisions_set_key", Blocking, computer::decisions_set_key_command, "core", {{"key", A::text}}},
    {"decision :: decisions_clear_key", Blocking, computer::decisions_clear_key_command, "core", {}},
    {"decision :: decisions_set_options", Blocking, computer::decisions_set_options_command, "core",
     {{"model", A::text, opt}, {"send_screenshots", A::flag, opt}}},
    {"decision :: decisions_test", InPlace, computer::decisions_test_command, "core", {}},

    // routing
    {"routing :: list_route_log", Blocking, run::list_route_log_command, "core",
     {{"agent_id", A::text}, {"limit", A::i64, opt}}},

    // swarm
    {"swarm :: swarm_status", InPlace, task_run::swarm_status_command, "core", {{"agent_id", A::text}, {"thread_id", A::i64}}},
    {"swarm :: swarm_integrate", InPlace, task_run::swarm_integrate_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64}}},

    // cloud :: swarm_cloud
    {"cloud :: swarm_cloud :: set_agent_cloud", Blocking, cloud::set_agent_cloud_command, "core",
     {{"agent_id", A::text}, {"cloud", A::value, req, checks_as<cloud::read_cloud_patch>}}},
    {"cloud :: swarm_cloud :: cloud_status", InPlace, cloud::cloud_status_command, "core", {}},
    {"cloud :: swarm_cloud :: cloud_kill_all", InPlace, cloud::cloud_kill_all_command, "core", {}},

    // claude_auth
    {"claude_auth :: claude_auth_status", InPlace, provider_admin::claude_auth_status_command, "core", {}},
    {"claude_auth :: claude_auth_start", InPlace, provider_admin::claude_auth_start_command, "core",
     {{"account", A::text}}},
    {"claude_auth :: claude_auth_submit", InPlace, provider_admin::claude_auth_submit_command, "core",
     {{"code", A::text}}},
    {"claude_auth :: claude_auth_cancel", InPlace, provider_admin::claude_auth_cancel_command, "core", {}},
    {"claude_auth :: claude_auth_logout", InPlace, provider_admin::claude_auth_logout_command, "core", {}},

    // automation :: public
    {"automation :: public :: public_webhook_status", Blocking, automation::public_webhook_status_command, "server", {}},
    {"automation :: public :: set_public_webhook", Refused, not_available_remotely, "server",
     {{"enabled", A::value, opt}, {"host", A::value, opt}, {"port", A::value, opt}}},
    {"automation :: public :: set_tunnel_token", Refused, not_available_remotely, "server",
     {{"token", A::value, opt}}},
    {"automation :: public :: forget_tunnel_token", Refused, not_available_remotely, "server", {}},
    {"automation :: public :: test_public_webhook", Refused, not_available_remotely, "server", {}},

    // remote
    {"remote :: remote_pair_start", Refused, not_available_remotely, "core", {}},
    {"remote :: remote_list_devices", Refused, not_available_remotely, "core", {}},
    {"remote :: remote_revoke_device", Refused, not_available_remotely, "core", {{"id", A::value, opt}}},
    {"remote :: remote_set_device_computer", Refused, not_available_remotely, "core",
     {{"id", A::value, opt}, {"allow", A::value, opt}}},
    {"remote :: remote_get_options", Refused, not_available_remotely, "core", {}},
    {"remote :: remote_set_options", Refused, not_available_remotely, "core",
     {{"allow_computer", A::value, opt}, {"allowed_hosts", A::value, opt}}},
    {"remote :: remote_listen_get", Refused, not_available_remotely, "host", {}},
    {"remote :: remote_listen_set", Refused, not_available_remotely, "host",
     {{"enabled", A::value, opt}, {"port", A::value, opt}, {"bind", A::value, opt}}},

    // tailscale
    {"tailscale :: tailscale_status", Refused, not_available_remotely, "host", {}},
    {"tailscale :: tailscale_enable", Refused, not_available_remotely, "host", {}},
    {"tailscale :: tailscale_disable", Refused, not_available_remotely, "host", {}},

    // tunnel
    {"tunnel :: tunnel_status", Refused, not_available_remotely, "host", {}},
    {"tunnel :: tunnel_enable", Refused, not_available_remotely, "host", {}},
    {"tunnel :: tunnel_disable", Refused, not_available_remotely, "host", {}},

    // bare names
    {"task_timings", Blocking, chat::task_timings_command, "core", {{"agent_id", A::text}, {"task_id", A::i64}}},
    {"timings_summary", Blocking, chat::timings_summary_command, "core",
     {{"agent_id", A::text}, {"limit", A::i64, opt}}},
    {"set_agent_dirs", Blocking, agent::set_agent_dirs_command, "core", {{"agent_id", A::text}, {"dirs", A::texts}}},
    {"set_agent_cache_ttl", Blocking, agent::set_agent_cache_ttl_command, "core",
     {{"id", A::text}, {"cache_ttl", A::text, opt}}},
    {"list_usage_holds", Blocking, agent::list_usage_holds_command, "core", {}},
    {"answer_usage_hold", Blocking, agent::answer_usage_hold_command, "core",
     {{"task_id", A::i64}, {"choice", A::value, opt, checks_as<agent::read_model_choice>}, {"remember", A::flag, opt}}},
    {"list_agents", Blocking, agent::list_agents_command, "core", {}},
    {"create_agent", Blocking, agent::create_agent_command, "core",
     {{"name", A::text}, {"provider", A::text}, {"model", A::text, opt}, {"workspace", A::text, opt},
      {"access", A::text, opt}, {"persona", A::text, opt}, {"collab", A::flag, opt},
      {"backup_models", A::value, opt, checks_as<agent::read_backup_input>}, {"effort", A::text, opt},
      {"fast_mode", A::flag, opt}}},
    {"update_agent", Blocking, agent::update_agent_command, "core",
     {{"id", A::text}, {"name", A::text, opt}, {"model", A::text, opt}, {"access", A::text, opt},
      {"persona", A::text, opt}, {"collab", A::flag, opt}, {"reset_session", A::flag, opt}, {"title", A::text, opt},
      {"description", A::text, opt}, {"pinned", A::flag, opt}, {"hidden", A::flag, opt},
      {"section_id", A::i64, opt}, {"avatar_seed", A::text, opt},
      {"backup_models", A::value, opt, checks_as<agent::read_backup_input>}, {"provider", A::text, opt},
      {"effort", A::text, opt}, {"fast_mode", A::flag, opt}, {"notify", A::text, opt}, {"plan_first", A::flag, opt}}},
    {"list_messages", Blocking, turn::list_messages_command, "core",
     {{"agent_id", A::text}, {"before", A::i64, opt}, {"limit", A::i64, opt}, {"thread_id", A::i64, opt}}},
    {"list_tasks", Blocking, turn::list_tasks_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}, {"before", A::i64, opt}, {"limit", A::i64, opt}}},
    {"cancel_task", Blocking, task_run::cancel_task_command, "core",
     {{"agent_id", A::text}, {"thread_id", A::i64, opt}}},
    {"cancel_queued", Blocking, agent::cancel_queued_command, "core", {{"task_id", A::i64}}},
    {"list_routines", Blocking, workflows::list_routines_command, "core", {{"agent_id", A::text}}},
    {"create_routine", Blocking, workflows::create_routine_command, "core",
     {{"agent_id", A::text}, {"prompt", A::text}, {"every_minutes", A::i64, opt}, {"name", A::text, opt},
      {"limit_policy", A::text, opt}, {"missed_policy", A::text, opt}, {"quiet", A::flag, opt},
      {"schedule", A::value, opt}}},
    {"set_routine_enabled", Blocking, workflows::set_routine_enabled_command, "core",
     {{"id", A::i64}, {"enabled", A::flag}}},
    {"delete_routine", Blocking, workflows::delete_routine_command, "core", {{"id", A::i64}}},
    {"get_settings", Blocking, settings::get_settings_command, "core", {}},
    {"set_settings", Blocking, settings::set_settings_command, "core", {}, settings::set_settings_args},
    {"list_sections", Blocking, memory::list_sections_command, "core", {}},
    {"create_section", Blocking, memory::create_section_command, "core", {{"name", A::text}}},
    {"rename_section", Blocking, memory::rename_section_command, "core", {{"id", A::i64}, {"name", A::text}}},
    {"delete_section", Blocking, memory::delete_section_command, "core", {{"id", A::i64}}},
    {"set_section_collapsed", Blocking, memory::set_section_collapsed_command, "core",
     {{"id", A::i64}, {"collapsed", A::flag}}},
    {"reorder_sections", Blocking, memory::reorder_sections_command, "core", {{"ids", A::i64s}}},
    {"reorder_agents", Blocking, memory::reorder_agents_command, "core", {{"ids", A::texts}}},
    {"list_memories", Blocking, memory::list_memories_command, "core", {{"agent_id", A::text}}},
    {"add_memory", Blocking, memory::add_memory_command, "core",
     {{"agent_id", A::text}, {"text", A::text}, {"inclusion", A::text, opt}}},
    {"update_memory", Blocking, memory::update_memory_command, "core",
     {{"id", A::i64}, {"text", A::text, opt}, {"inclusion", A::text, opt}}},
    {"delete_memory", Blocking, memory::delete_memory_command, "core", {{"id", A::i64}}},
    {"react_message", Blocking, chat::react_message_command, "core", {{"message_id", A::i64}, {"emoji", A::text, opt}}},
    {"reorder_queued", Blocking, agent::reorder_queued_command, "core",
     {{"task_id", A::i64}, {"before_task_id", A::i64, opt}}},
    {"update_queued", Blocking, chat::update_queued_command, "core", {{"task_id", A::i64}, {"content", A::text}}},
    {"usage_stats", Blocking, run::usage_stats_command, "core", {{"days", A::i64, opt}}},
    {"compact_agent", Blocking, chat::compact_agent_command, "core", {{"id", A::text}}},
    {"notify", Blocking, chat::notify_command, "core",
     {{"title", A::text}, {"body", A::text}, {"agent_id", A::text, opt}, {"kind", A::text, opt}}},
    {"delete_attachment", Blocking, chat::delete_attachment_command, "core", {{"id", A::i64}}},
    {"create_thread", Blocking, chat::create_thread_command, "core", {{"agent_id", A::text}, {"title", A::text, opt}}},
    {"list_threads", Blocking, chat::list_threads_command, "core",
     {{"agent_id", A::text}, {"include_archived", A::flag, opt}}},
    {"rename_thread", Blocking, chat::rename_thread_command, "core", {{"id", A::i64}, {"title", A::text}}},
    {"archive_thread", Blocking, chat::archive_thread_command, "core", {{"id", A::i64}, {"archived", A::flag}}},
    {"delete_thread", Blocking, chat::delete_thread_command, "core", {{"id", A::i64}}},
    {"update_routine", Blocking, workflows::update_routine_command, "core",
     {{"id", A::i64}, {"prompt", A::text, opt}, {"name", A::text, opt}, {"limit_policy", A::text, opt},
      {"missed_policy", A::text, opt}, {"schedule", A::value, opt}, {"quiet", A::flag, opt}}},
    {"run_routine_now", Blocking, workflows::run_routine_now_command, "core",
     {{"id", A::i64}, {"payload", A::text, opt}}},
    {"list_all_routines", Blocking, workflows::list_all_routines_command, "core", {}},
    {"upcoming_runs", Blocking, workflows::upcoming_runs_command, "core", {{"days", A::i64, opt}}},
    {"save_custom_provider", Blocking, provider_admin::save_custom_provider_command, "core",
     {{"id", A::text}, {"label", A::text}, {"kind", A::text}, {"command", A::text, opt}, {"args", A::texts, opt},
      {"env", A::text_map, opt}, {"base_url", A::text, opt}, {"model", A::text, opt}}},
    {"list_custom_providers", Blocking, provider_admin::list_custom_providers_command, "core", {}},
    {"delete_custom_provider", Blocking, provider_admin::delete_custom_provider_command, "core", {{"id", A::text}}},
    {"list_approvals", Blocking, approvals::list_approvals_command, "core",
     {{"agent_id", A::text, opt}, {"status", A::text, opt}}},
    {"answer_approval", Blocking, approvals::answer_approval_command, "core",
     {{"id", A::i64}, {"decision", A::text}, {"answer", A::text, opt}, {"remember", A::flag, opt}}},
    {"list_approval_rules", Blocking, approvals::list_approval_rules_command, "core", {{"agent_id", A::text}}},
    {"delete_approval_rule", Blocking, approvals::delete_approval_rule_command, "core", {{"id", A::i64}}},
    {"create_channel", Blocking, channels::create_channel_command, "core",
     {{"name", A::text}, {"title", A::text, opt}, {"instructions", A::text, opt}, {"member_ids", A::texts},
      {"lead_agent_id", A::text, opt}}},
    {"update_channel", Blocking, channels::update_channel_command, "core",
     {{"id", A::i64}, {"title", A::text, opt}, {"instructions", A::text, opt}, {"member_ids", A::texts, opt},
      {"lead_agent_id", A::text, opt}}},
    {"archive_channel", Blocking, channels::archive_channel_command, "core", {{"id", A::i64}, {"archived", A::flag}}},
    {"delete_channel", Blocking, channels::delete_channel_command, "core", {{"id", A::i64}}},
    {"list_channels", Blocking, channels::list_channels_command, "core", {{"include_archived", A::flag, opt}}},
    {"list_channel_messages", Blocking, channels::list_channel_messages_command, "core",
     {{"channel_id", A::i64}, {"before", A::i64, opt}, {"limit", A::i64, opt}}},
    {"post_channel_message", Blocking, channels::post_channel_message_command, "core",
     {{"channel_id", A::i64}, {"content", A::text}}},
    {"list_channel_tasks", Blocking, channels::list_channel_tasks_command, "core", {{"channel_id", A::i64}}},
    {"stop_channel_task", Blocking, channels::stop_channel_task_command, "core", {{"id", A::i64}}},
    {"resume_channel_task", Blocking, channels::resume_channel_task_command, "core", {{"id", A::i64}}},
    {"reassign_channel_task", Blocking, channels::reassign_channel_task_command, "core",
     {{"id", A::i64}, {"agent_id", A::text}}},
    {"list_mcp_servers", Blocking, mcp::list_mcp_servers_command, "core", {}},
    {"save_mcp_server", Blocking, mcp::save_mcp_server_command, "core",
     {{"id", A::text, opt}, {"name", A::text}, {"kind", A::text}, {"command", A::text, opt},
      {"args", A::texts, opt}, {"env", A::text_map, opt}, {"url", A::text, opt}, {"headers", A::text_map, opt},
      {"tools", A::text, opt}, {"enabled_by_default", A::flag, opt}, {"tool_modes", A::text_map, opt}}},
    {"delete_mcp_server", Blocking, mcp::delete_mcp_server_command, "core", {{"id", A::text}}},
    {"set_agent_mcp", Blocking, mcp::set_agent_mcp_command, "core",
     {{"agent_id", A::text}, {"server_ids", A::texts}}},
    {"list_mcp_catalog", Blocking, mcp::list_mcp_catalog_command, "", {}},
    {"delete_skill", Blocking, memory::delete_skill_command, "core", {{"name", A::text}}},
    {"list_skill_sources", Blocking, memory::list_skill_sources_command, "core", {}},
    {"add_skill_source", Blocking, memory::add_skill_source_command, "core",
     {{"url", A::text}, {"label", A::text, opt}}},
    {"remove_skill_source", Blocking, memory::remove_skill_source_command, "core", {{"id", A::text}}},
    {"list_agent_templates", Blocking, agent::list_agent_templates_command, "", {}},
    {"schedule_followup", Blocking, workflows::schedule_followup_command, "core",
     {{"agent_id", A::text}, {"minutes", A::i64, opt}, {"at", A::i64, opt}, {"note", A::text}}},
    {"list_followups", Blocking, workflows::list_followups_command, "core", {{"agent_id", A::text, opt}}},
    {"vault_list", Blocking, vault::vault_list_command, "core", {}},
    {"composio_status", Blocking, vault::composio_status_command, "core", {}},
    {"composio_set_enabled", Blocking, vault::composio_set_enabled_command, "core", {{"enabled", A::flag}}},
    {"composio_agent", Blocking, vault::composio_agent_command, "core", {{"agent_id", A::text}}},
    {"set_agent_vault", Blocking, vault::set_agent_vault_command, "core",
     {{"agent_id", A::text}, {"names", A::texts}}},
    {"set_agent_github", Blocking, vault::set_agent_github_command, "core",
     {{"agent_id", A::text}, {"enabled", A::flag}}},
    {"get_telegram", Blocking, telegram::get_telegram_command, "core", {}},
    {"remove_telegram_chat", Blocking, telegram::remove_telegram_chat_command, "core", {{"id", A::i64}}},
    {"list_waits", Blocking, workflows::list_waits_command, "core", {{"agent_id", A::text, opt}}},
    {"cancel_wait", Blocking, workflows::cancel_wait_command, "core", {{"id", A::text}}},
    {"list_workflows", Blocking, workflows::list_workflows_command, "core", {}},
    {"save_workflow", Blocking, workflows::save_workflow_command, "core",
     {{"id", A::i64, opt}, {"name", A::text}, {"enabled", A::flag}, {"nodes", A::value}, {"edges", A::value}}},
    {"delete_workflow", Blocking, workflows::delete_workflow_command, "core", {{"id", A::i64}}},
    {"run_workflow", Blocking, workflows::run_workflow_command, "core", {{"id", A::i64}, {"input", A::text, opt}}},
    {"list_workflow_runs", Blocking, workflows::list_workflow_runs_command, "core",
     {{"workflow_id", A::i64}, {"limit", A::i64, opt}}},
    {"get_workflow_run", Blocking, workflows::get_workflow_run_command, "core", {{"id", A::i64}}},
    {"cancel_workflow_run", Blocking, workflows::cancel_workflow_run_command, "core", {{"id", A::i64}}},
    {"get_automation", Blocking, automation::get_automation_command, "core", {}},
    {"set_automation_agent", Blocking, automation::set_automation_agent_command, "core",
     {{"agent_id", A::text}, {"enabled", A::flag}}},
    {"list_webhooks", Blocking, automation::list_webhooks_command, "core", {}},
    {"create_webhook", Blocking, automation::create_webhook_command, "core",
     {{"name", A::text}, {"target", A::value, req, checks_as<automation::read_webhook_target>},
      {"secret", A::text, opt}}},
    {"delete_webhook", Blocking, automation::delete_webhook_command, "core", {{"id", A::i64}}},
    {"get_platform", Blocking, platform::get_platform_command, "core", {}},
    {"set_platform", Blocking, platform::set_platform_command, "core",
     {{"start_at_login", A::flag, opt}, {"keep_awake", A::flag, opt}, {"close_to_tray", A::flag, opt}}},
    {"list_browser_profiles", Blocking, computer::list_browser_profiles_command, "core", {}},
    {"create_browser_profile", Blocking, computer::create_browser_profile_command, "core", {{"name", A::text}}},
    {"delete_browser_profile", Blocking, computer::delete_browser_profile_command, "core", {{"name", A::text}}},
    {"set_agent_browser_profile", Blocking, computer::set_agent_browser_profile_command, "core",
     {{"agent_id", A::text}, {"name", A::text, opt}}},
    {"clear_trace", Blocking, core::clear_trace_command, "core", {}},
    {"list_models", InPlace, provider_admin::list_models_command, "core",
     {{"provider", A::text}, {"refresh", A::flag, opt}}},
    {"delete_agent", InPlace, agent::delete_agent_command, "core", {{"id", A::text}}},
    {"send_message", InPlace, chat::send_message_command, "core",
     {{"agent_id", A::text}, {"content", A::text}, {"attachment_ids", A::i64s, opt}, {"thread_id", A::i64, opt},
      {"reply_to", A::i64, opt}}},
    {"steer_message", InPlace, turn::steer_message_command, "core",
     {{"agent_id", A::text}, {"content", A::text}, {"thread_id", A::i64, opt}}},
    {"file_diff", InPlace, coding_git::file_diff_command, "core",
     {{"agent_id", A::text}, {"path", A::text}, {"thread_id", A::i64, opt}}},
    {"list_claude_sessions", InPlace, agent::list_claude_sessions_command, "core", {}},
    {"import_claude_session", InPlace, agent::import_claude_session_command, "core",
     {{"session_id", A::text}, {"name", A::text, opt}}},
    {"tool_status", InPlace, provider_admin::tool_status_command, "core", {}},
    {"search", InPlace, chat::search_command, "core",
     {{"query", A::text}, {"scope", A::text, opt}, {"limit", A::i64, opt}}},
    {"export_diagnostics", InPlace, provider_admin::export_diagnostics_command, "core", {}},
    {"stage_attachment", InPlace, chat::stage_attachment_command, "core",
     {{"agent_id", A::text}, {"name", A::text}, {"mime", A::text, opt}, {"data_base64", A::text}}},
    {"get_attachment", InPlace, chat::get_attachment_command, "core", {{"id", A::i64}, {"agent_id", A::text}}},
    {"list_providers", InPlace, provider_admin::list_providers_command, "core", {}},
    {"detect_local_models", InPlace, provider_admin::detect_local_models_command, "core", {}},
    {"probe_mcp_server", InPlace, mcp::probe_mcp_server_command, "core", {{"id", A::text}}},
    {"list_skills", InPlace, memory::list_skills_command, "core", {{"agent_id", A::text, opt}}},
    {"import_skill", InPlace, memory::import_skill_command, "core", {{"path", A::text}}},
    {"set_agent_skills", InPlace, memory::set_agent_skills_command, "core",
     {{"agent_id", A::text}, {"names", A::texts}}},
    {"browse_skill_source", InPlace, memory::browse_skill_source_command, "core", {{"id", A::text}}},
    {"install_source_skill", InPlace, memory::install_source_skill_command, "core",
     {{"source_id", A::text}, {"path", A::text}}},
    {"vault_status", InPlace, vault::vault_status_command, "core", {}},
    {"vault_set", InPlace, vault::vault_set_command, "core",
     {{"name", A::text}, {"value", A::text}, {"note", A::text, opt}}},
    {"vault_delete", InPlace, vault::vault_delete_command, "core", {{"name", A::text}}},
    {"composio_save_key", InPlace, vault::composio_save_key_command, "core", {{"key", A::text}}},
    {"composio_forget_key", InPlace, vault::composio_forget_key_command, "core", {}},
    {"composio_toolkits", InPlace, vault::composio_toolkits_command, "core",
     {{"search", A::text, opt}, {"refresh", A::flag, opt}}},
    {"composio_tools", InPlace, vault::composio_tools_command, "core",
     {{"toolkit", A::text}, {"refresh", A::flag, opt}}},
    {"composio_connections", InPlace, vault::composio_connections_command, "core", {}},
    {"composio_connect", InPlace, vault::composio_connect_command, "core", {{"toolkit", A::text}}},
    {"composio_connection", InPlace, vault::composio_connection_command, "core", {{"connection_id", A::text}}},
    {"composio_disconnect", InPlace, vault::composio_disconnect_command, "core", {{"connection_id", A::text}}},
    {"set_agent_composio", InPlace, vault::set_agent_composio_command, "core",
     {{"agent_id", A::text}, {"tools", A::value, req, checks_as<vault::read_picked_tools>},
      {"allow_reads", A::texts, opt}}},
    {"bridge_status", InPlace, vault::bridge_status_command, "core", {{"provider", A::text}}},
    {"bridge_search", InPlace, vault::bridge_search_command, "core", {{"provider", A::text}, {"query", A::text}}},
    {"bridge_import", InPlace, vault::bridge_import_command, "core",
     {{"provider", A::text}, {"item_id", A::text}, {"name", A::text}}},
    {"github_status", InPlace, vault::github_status_command, "core", {}},
    {"set_telegram", InPlace, telegram::set_telegram_command, "core",
     {{"enabled", A::flag, opt}, {"token", A::text, opt}, {"agent_id", A::text, opt},
      {"rotate_pairing", A::flag, opt}}},
    {"set_automation", InPlace, automation::set_automation_command, "server",
     {{"enabled", A::flag}, {"rotate_token", A::flag, opt}}},
    {"export_data", InPlace, xfer::export_data_command, "core", {{"path", A::text}}},
    {"import_data", InPlace, xfer::import_data_command, "core", {{"path", A::text}}},
    {"import_preview", InPlace, xfer::import_preview_command, "core", {{"source", A::text}, {"path", A::text, opt}}},
    {"import_apply", InPlace, agent::import_apply_command, "core",
     {{"source", A::text}, {"path", A::text, opt}, {"names", A::texts, opt}}},
    {"import_browser_cookies", InPlace, computer::import_browser_cookies_command, "core",
     {{"name", A::text}, {"cookie_jar", A::text}}},
    {"read_trace", InPlace, core::read_trace_command, "core", {{"limit", A::i64, opt}}},
    {"confirm_quit", Refused, not_available_remotely, "app core", {{"force", A::value, opt}}},
    {"selftest_report", Refused, not_available_remotely, "app", {{"report", A::value, opt}}},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

const CommandEntry* find_command(std::string_view name) {
  // Every call looks its row up: the first row of each base name, indexed once.
  static const std::unordered_map<std::string_view, const CommandEntry*> by_base_name = [] {
    std::unordered_map<std::string_view, const CommandEntry*> index;
    for (const auto& row : kTable) index.try_emplace(command_base_name(row.name), &row);
    return index;
  }();
  auto it = by_base_name.find(name);
  return it == by_base_name.end() ? nullptr : it->second;
}

const CompiledArgs& compiled_args(const CommandEntry& row) {
  static const std::vector<CompiledArgs> table_args = [] {
    std::vector<CompiledArgs> out;
    out.reserve(std::size(kTable));
    for (const auto& r : kTable) out.push_back(compile_args(r));
    return out;
  }();
  const CommandEntry* first = std::begin(kTable);
  if (&row >= first && &row < std::end(kTable)) return table_args[static_cast<std::size_t>(&row - first)];
  static std::mutex mutex;
  static std::map<const CommandEntry*, std::unique_ptr<CompiledArgs>> others;
  std::lock_guard lock(mutex);
  auto& slot = others[&row];
  if (!slot) slot = std::make_unique<CompiledArgs>(compile_args(row));
  return *slot;
}

}  // namespace pellakin::dispatch
