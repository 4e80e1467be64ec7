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
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::dispatch {
namespace {

using A = ArgType;
constexpr ArgNeed opt = ArgNeed::optional;
constexpr ArgNeed req = ArgNeed::required;
constexpr TextUse sys = TextUse::system;
constexpr TextUse argv = TextUse::argument;
using enum RowFlag;

// A row: its name, the function that serves it (its type says how it runs; refused rows answer
// "Not available remotely" and read nothing), who may call it and its declared arguments.
// `owner`: only the owner; `device`: a paired device as well; `device_on_serve`: a paired device
// on the serve host only. `brief`: a blocking body that only reads the database briefly.
const CommandEntry kTable[] = {
    // voice
    {"voice_status", voice::voice_status_command, device, {}},
    {"voice_download_model", voice::voice_download_model_command, owner, {{"id", A::text, sys}}},
    {"voice_install_cli", voice::voice_install_cli_command, owner, {}},
    {"voice_cancel_download", voice::voice_cancel_download_command, owner, {{"id", A::text, sys}}},
    {"voice_remove_model", voice::voice_remove_model_command, owner, {{"id", A::text, sys}}},
    {"voice_transcribe", voice::voice_transcribe_command, owner,
     {{"audio", A::text}, {"language", A::text, argv, opt}}},

    // assistant
    {"assistant_status", voice::assistant_status_command, device, {}},
    {"assistant_set_enabled", voice::assistant_set_enabled_command, owner, {{"enabled", A::flag}}},
    {"assistant_speak_test", voice::assistant_speak_test_command, owner, {{"text", A::text}}},
    {"assistant_stop", voice::assistant_stop_command, owner, {}},
    {"notch_metrics", voice::notch_metrics_command, owner, {}},

    // chat_cmds
    {"delete_message", filled<chat::message_ref_args, chat::delete_message_command>, device},
    {"run_as_thread", filled<task_args, chat::run_as_thread_command>, device},
    {"get_todos", filled<task_args, chat::get_todos_command>, device},
    {"list_subagents", filled<task_args, chat::list_subagents_command>, device},
    {"duplicate_agent", agent::duplicate_agent_command, device,
     {{"id", A::text, sys}, {"memories", A::flag, opt}}},
    {"stop_all_agents", agent::stop_all_agents_command, device, {}},
    {"set_section_parent", memory::set_section_parent_command, device,
     {{"id", A::i64}, {"parent_id", A::i64, opt}}},
    {"mark_chat_read", filled<chat::read_mark_args, chat::mark_chat_read_command>, device},
    {"mark_chat_unread", filled<chat::read_mark_args, chat::mark_chat_unread_command>, device},
    {"list_chat_reads", filled<maybe_agent_args, chat::list_chat_reads_command>, device},
    {"list_routine_runs", workflows::list_routine_runs_command, device,
     {{"routine_id", A::i64}, {"limit", A::i64, opt}}},
    {"delete_history", task_run::delete_history_command, owner,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}}},
    {"read_workspace_file", workspace::read_workspace_file_command, device,
     {{"agent_id", A::text, sys}, {"path", A::text, sys}, {"offset", A::i64, opt}, {"limit", A::i64, opt},
      {"thread_id", A::i64, opt}}},
    {"stat_workspace_paths", workspace::stat_workspace_paths_command, device,
     {{"agent_id", A::text, sys}, {"paths", A::texts, sys}, {"thread_id", A::i64, opt}}},
    {"list_workspace_dir", workspace::list_workspace_dir_command, device,
     {{"agent_id", A::text, sys}, {"path", A::text, sys, opt}, {"thread_id", A::i64, opt}}},
    {"search_workspace_files", workspace::search_workspace_files_command, device,
     {{"agent_id", A::text, sys}, {"query", A::text, opt}, {"r#type", A::text, opt}, {"sort", A::text, opt},
      {"limit", A::i64, opt}, {"thread_id", A::i64, opt}}},
    {"save_attachment", filled<id_args, chat::save_attachment_command>, owner},
    {"branch_thread", filled<chat::branch_point_args, chat::branch_thread_command>, device},
    {"ask_side_question", turn::ask_side_question_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}, {"question", A::text}}},
    {"storage_overview", chat::storage_overview_command, device, {}},
    {"storage_cleanup", filled<chat::cleanup_kind_args, chat::storage_cleanup_command>, owner},
    {"activity_stats", run::activity_stats_command, device, {}},
    {"list_agent_processes", chat::list_agent_processes_command, device, {}},
    {"stop_agent_process", filled<chat::process_ref_args, chat::stop_agent_process_command>, device},
    {"send_now", task_run::send_now_command, device,
     {{"agent_id", A::text, sys}, {"task_id", A::i64}}},
    {"inspect_archive", xfer::inspect_archive_command, owner, {{"path", A::text, sys}}},
    {"open_external", not_available_remotely, owner, {{"url", A::value, opt}}},
    {"reveal_path", not_available_remotely, owner,
     {{"agent_id", A::value, opt}, {"path", A::value, opt}, {"thread_id", A::value, opt}}},
    {"open_path", not_available_remotely, owner,
     {{"agent_id", A::value, opt}, {"path", A::value, opt}, {"thread_id", A::value, opt}}},

    // goal
    {"goal_estimate", goals::goal_estimate_command, device, {}, goals::goal_estimate_args},
    {"goal_start", goals::goal_start_command, device, {}, goals::goal_start_args},
    {"goal_get", goals::goal_get_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}}},
    {"goal_list", goals::goal_list_command, device,
     {{"agent_id", A::text, sys}, {"limit", A::i64, opt}}},
    {"goal_pause", goals::goal_pause_command, device, {{"goal_id", A::i64}}},
    {"goal_resume", goals::goal_resume_command, device, {{"goal_id", A::i64}}},
    {"goal_stop", goals::goal_stop_command, device, {{"goal_id", A::i64}}},
    {"goal_edit", goals::goal_edit_command, device, {}, goals::goal_edit_args},
    {"goal_events", goals::goal_events_command, device,
     {{"goal_id", A::i64}, {"before", A::i64, opt}, {"limit", A::i64, opt}}},
    {"goal_items", goals::goal_items_command, device,
     {{"goal_id", A::i64}, {"status", A::text, opt}, {"before", A::i64, opt}, {"limit", A::i64, opt}}},
    {"goal_items_add", goals::goal_items_add_command, device,
     {{"goal_id", A::i64}, {"items", A::texts}}},
    {"goal_export", goals::goal_export_command, device,
     {{"goal_id", A::i64}, {"format", A::text}, {"path", A::text, sys}}},

    // coding_cmds
    {"set_agent_coding", agent::set_agent_coding_command, device,
     {{"agent_id", A::text, sys}, {"coding", A::value, req, checks_as<agent::read_agent_coding_value>}}},
    {"set_thread_interaction", coding_git::set_thread_interaction_command, device,
     {{"thread_id", A::i64}, {"mode", A::text}}},
    {"list_editors", workspace::list_editors_command, owner, {}},
    {"script_stop", workspace::script_stop_command, device, {{"run_id", A::text, sys}}},
    {"list_script_runs", workspace::list_script_runs_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}}},
    {"script_output", workspace::script_output_command, device, {{"run_id", A::text, sys}}},
    {"ports_watch", workspace::ports_watch_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}, {"on", A::flag}}},
    {"terminal_open", workspace::terminal_open_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}, {"cols", A::i64}, {"rows", A::i64}}},
    {"terminal_write", workspace::terminal_write_command, device,
     {{"terminal_id", A::text, sys}, {"data", A::text}}},
    {"terminal_resize", workspace::terminal_resize_command, device,
     {{"terminal_id", A::text, sys}, {"cols", A::i64}, {"rows", A::i64}}},
    {"terminal_close", workspace::terminal_close_command, device,
     {{"terminal_id", A::text, sys}}},
    {"terminal_replay", workspace::terminal_replay_command, device,
     {{"terminal_id", A::text, sys}}},
    {"git_status", coding_git::git_status_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}}},
    {"git_branches", coding_git::git_branches_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}}},
    {"git_log", coding_git::git_log_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}, {"limit", A::u64, opt},
      {"repo_path", A::text, sys, opt}}},
    {"git_diff_meta", coding_git::git_diff_meta_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt},
      {"source", A::value, req, checks_as<coding_git::read_diff_source>}, {"ignore_whitespace", A::flag, opt},
      {"repo_path", A::text, sys, opt}}},
    {"git_diff_file", coding_git::git_diff_file_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt},
      {"source", A::value, req, checks_as<coding_git::read_diff_source>}, {"path", A::text, argv},
      {"ignore_whitespace", A::flag, opt}, {"include_large", A::flag, opt}, {"repo_path", A::text, sys, opt}}},
    {"git_commit", coding_git::git_commit_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}, {"message", A::text, sys}, {"paths", A::texts, sys, opt},
      {"amend", A::flag, opt}}},
    {"git_push", coding_git::git_push_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}, {"set_upstream", A::flag, opt}}},
    {"git_fetch", coding_git::git_fetch_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}}},
    {"git_pr_create", coding_git::git_pr_create_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}, {"title", A::text, argv}, {"body", A::text, sys, opt},
      {"draft", A::flag, opt}, {"base", A::text, argv, opt}}},
    {"git_pr_view", coding_git::git_pr_view_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}}},
    {"worktree_create", coding_git::worktree_create_command, device,
     {{"thread_id", A::i64}, {"base_ref", A::text, argv, opt}, {"branch", A::text, argv, opt}}},
    {"worktree_remove", coding_git::worktree_remove_command, device,
     {{"thread_id", A::i64}, {"force", A::flag, opt}}},
    {"checkpoint_restore", coding_git::checkpoint_restore_command, device,
     {{"task_id", A::i64}, {"force", A::flag, opt}}},
    {"worktree_cleanup", workspace::worktree_cleanup_command, device,
     {{"dry_run", A::flag, opt}}},
    {"list_workspace_files", workspace::list_workspace_files_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}, {"query", A::text}, {"limit", A::u64, opt}}},
    {"script_run", workspace::script_run_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}, {"script_id", A::text, sys}}},
    {"list_ports", workspace::list_ports_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}}},
    {"open_in_editor", not_available_remotely, owner,
     {{"agent_id", A::value, opt}, {"thread_id", A::value, opt}, {"path", A::value, opt}, {"line", A::value, opt},
      {"editor", A::value, opt}}},

    // savers
    {"set_agent_savers", agent::set_agent_savers_command, device,
     {{"id", A::text, sys}, {"patch", A::value, req, checks_as<agent::read_savers_patch>}}},

    // computer
    {"set_agent_computer", voice::set_agent_computer_and_stop_hotkey, device,
     {{"id", A::text, sys}, {"patch", A::value, req, checks_as<agent::read_computer_patch>}}},
    {"computer_stop", agent::computer_stop_command, device, {{"agent_id", A::text, sys}}},
    {"list_computer_log", computer::list_computer_log_command, device,
     {{"agent_id", A::text, sys}, {"limit", A::i64, opt}}},
    {"computer_status", computer::computer_status_command, device, {{"agent_id", A::text, sys}}},
    {"computer_open_settings", not_available_remotely, owner, {{"pane", A::value, opt}}},

    // decision
    {"decisions_status", computer::decisions_status_command, device, {}},
    {"decisions_set_key", computer::decisions_set_key_command, owner, {{"key", A::text}}},
    {"decisions_clear_key", computer::decisions_clear_key_command, owner, {}},
    {"decisions_set_options", computer::decisions_set_options_command, owner,
     {{"model", A::text, opt}, {"send_screenshots", A::flag, opt}}},
    {"decisions_test", computer::decisions_test_command, owner, {}},

    // routing
    {"list_route_log", run::list_route_log_command, device,
     {{"agent_id", A::text, sys}, {"limit", A::i64, opt}}},

    // swarm
    {"swarm_status", task_run::swarm_status_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64}}},
    {"swarm_integrate", task_run::swarm_integrate_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64}}},

    // cloud, swarm_cloud
    {"set_agent_cloud", cloud::set_agent_cloud_command, owner,
     {{"agent_id", A::text, sys}, {"cloud", A::value, req, checks_as<cloud::read_cloud_patch>}}},
    {"cloud_status", cloud::cloud_status_command, device, {}},
    {"cloud_kill_all", cloud::cloud_kill_all_command, device, {}},

    // claude_auth
    {"claude_auth_status", provider_admin::claude_auth_status_command, device_on_serve, {}},
    {"claude_auth_start", provider_admin::claude_auth_start_command, device_on_serve,
     {{"account", A::text}}},
    {"claude_auth_submit", provider_admin::claude_auth_submit_command, device_on_serve,
     {{"code", A::text}}},
    {"claude_auth_cancel", provider_admin::claude_auth_cancel_command, device_on_serve, {}},
    {"claude_auth_logout", provider_admin::claude_auth_logout_command, device_on_serve, {}},

    // automation, public
    {"public_webhook_status", automation::public_webhook_status_command, device, {}},
    {"set_public_webhook", not_available_remotely, owner,
     {{"enabled", A::value, opt}, {"host", A::value, opt}, {"port", A::value, opt}}},
    {"set_tunnel_token", not_available_remotely, owner,
     {{"token", A::value, opt}}},
    {"forget_tunnel_token", not_available_remotely, owner, {}},
    {"test_public_webhook", not_available_remotely, owner, {}},

    // remote
    {"remote_pair_start", not_available_remotely, owner, {}},
    {"remote_list_devices", not_available_remotely, owner, {}},
    {"remote_revoke_device", not_available_remotely, owner, {{"id", A::value, opt}}},
    {"remote_set_device_computer", not_available_remotely, owner,
     {{"id", A::value, opt}, {"allow", A::value, opt}}},
    {"remote_get_options", not_available_remotely, owner, {}},
    {"remote_set_options", not_available_remotely, owner,
     {{"allow_computer", A::value, opt}, {"allowed_hosts", A::value, opt}}},
    {"remote_listen_get", not_available_remotely, owner, {}},
    {"remote_listen_set", not_available_remotely, owner,
     {{"enabled", A::value, opt}, {"port", A::value, opt}, {"bind", A::value, opt}}},

    // tailscale
    {"tailscale_status", not_available_remotely, owner, {}},
    {"tailscale_enable", not_available_remotely, owner, {}},
    {"tailscale_disable", not_available_remotely, owner, {}},

    // tunnel
    {"tunnel_status", not_available_remotely, owner, {}},
    {"tunnel_enable", not_available_remotely, owner, {}},
    {"tunnel_disable", not_available_remotely, owner, {}},

    // bare names
    {"task_timings", filled<chat::agent_task_args, chat::task_timings_command>, device},
    {"timings_summary", filled<agent_limit_args, chat::timings_summary_command>, device},
    {"set_agent_dirs", agent::set_agent_dirs_command, device, {{"agent_id", A::text, sys}, {"dirs", A::texts, sys}}},
    {"set_agent_cache_ttl", agent::set_agent_cache_ttl_command, device,
     {{"id", A::text, sys}, {"cache_ttl", A::text, opt}}},
    {"list_usage_holds", agent::list_usage_holds_command, device, {}},
    {"answer_usage_hold", agent::answer_usage_hold_command, device,
     {{"task_id", A::i64}, {"choice", A::value, opt, checks_as<agent::read_model_choice>}, {"remember", A::flag, opt}}},
    {"list_agents", agent::list_agents_command, device | brief | kept, {}},
    {"create_agent", agent::create_agent_command, device, {}, agent::create_agent_args},
    {"update_agent", agent::update_agent_command, device, {}, agent::update_agent_args},
    {"list_messages", turn::list_messages_command, device,
     {{"agent_id", A::text, sys}, {"before", A::i64, opt}, {"limit", A::i64, opt}, {"thread_id", A::i64, opt}}},
    {"list_tasks", turn::list_tasks_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}, {"before", A::i64, opt}, {"limit", A::i64, opt}}},
    {"cancel_task", task_run::cancel_task_command, device,
     {{"agent_id", A::text, sys}, {"thread_id", A::i64, opt}}},
    {"cancel_queued", agent::cancel_queued_command, device, {{"task_id", A::i64}}},
    {"list_routines", workflows::list_routines_command, device, {{"agent_id", A::text, sys}}},
    {"create_routine", workflows::create_routine_command, device, {}, workflows::create_routine_args},
    {"set_routine_enabled", workflows::set_routine_enabled_command, device,
     {{"id", A::i64}, {"enabled", A::flag}}},
    {"delete_routine", workflows::delete_routine_command, device, {{"id", A::i64}}},
    {"get_settings", settings::get_settings_command, device | brief | kept, {}},
    {"set_settings", settings::set_settings_command, device, {}, settings::set_settings_args},
    {"list_sections", memory::list_sections_command, device | brief, {}},
    {"create_section", memory::create_section_command, device, {{"name", A::text, sys}}},
    {"rename_section", memory::rename_section_command, device, {{"id", A::i64}, {"name", A::text, sys}}},
    {"delete_section", memory::delete_section_command, device, {{"id", A::i64}}},
    {"set_section_collapsed", memory::set_section_collapsed_command, device,
     {{"id", A::i64}, {"collapsed", A::flag}}},
    {"reorder_sections", memory::reorder_sections_command, device, {{"ids", A::i64s}}},
    {"reorder_agents", memory::reorder_agents_command, device, {{"ids", A::texts, sys}}},
    {"list_memories", memory::list_memories_command, device | brief, {{"agent_id", A::text, sys}}},
    {"add_memory", memory::add_memory_command, device,
     {{"agent_id", A::text, sys}, {"text", A::text}, {"inclusion", A::text, opt}}},
    {"update_memory", memory::update_memory_command, device,
     {{"id", A::i64}, {"text", A::text, opt}, {"inclusion", A::text, opt}}},
    {"delete_memory", memory::delete_memory_command, device, {{"id", A::i64}}},
    {"react_message", filled<chat::reaction_args, chat::react_message_command>, device},
    {"reorder_queued", agent::reorder_queued_command, device,
     {{"task_id", A::i64}, {"before_task_id", A::i64, opt}}},
    {"update_queued", filled<chat::queued_text_args, chat::update_queued_command>, device},
    {"usage_stats", run::usage_stats_command, device, {{"days", A::i64, opt}}},
    {"compact_agent", filled<text_id_args, chat::compact_agent_command>, device},
    {"notify", filled<chat::notice_args, chat::notify_command>, owner},
    {"delete_attachment", filled<id_args, chat::delete_attachment_command>, device},
    {"create_thread", filled<chat::new_thread_args, chat::create_thread_command>, device},
    {"list_threads", filled<chat::thread_list_args, chat::list_threads_command>, device},
    {"rename_thread", filled<chat::thread_title_args, chat::rename_thread_command>, device},
    {"archive_thread", filled<archive_args, chat::archive_thread_command>, device},
    {"delete_thread", filled<id_args, chat::delete_thread_command>, device},
    {"update_routine", workflows::update_routine_command, device, {}, workflows::update_routine_args},
    {"run_routine_now", workflows::run_routine_now_command, device,
     {{"id", A::i64}, {"payload", A::text, opt}}},
    {"list_all_routines", workflows::list_all_routines_command, device, {}},
    {"upcoming_runs", workflows::upcoming_runs_command, device, {{"days", A::i64, opt}}},
    {"save_custom_provider", provider_admin::save_custom_provider_command, owner,
     {{"id", A::text, sys}, {"label", A::text, sys}, {"kind", A::text}, {"command", A::text, argv, opt},
      {"args", A::texts, argv, opt},
      {"env", A::text_map, argv, opt}, {"base_url", A::text, opt}, {"model", A::text, opt}}},
    {"list_custom_providers", provider_admin::list_custom_providers_command, owner, {}},
    {"delete_custom_provider", provider_admin::delete_custom_provider_command, owner, {{"id", A::text, sys}}},
    {"list_approvals", approvals::list_approvals_command, device,
     {{"agent_id", A::text, sys, opt}, {"status", A::text, opt}}},
    {"answer_approval", approvals::answer_approval_command, device,
     {{"id", A::i64}, {"decision", A::text}, {"answer", A::text, opt}, {"remember", A::flag, opt}}},
    {"list_approval_rules", approvals::list_approval_rules_command, device, {{"agent_id", A::text, sys}}},
    {"delete_approval_rule", approvals::delete_approval_rule_command, device, {{"id", A::i64}}},
    {"create_channel", channels::create_channel_command, device, {}, channels::create_channel_args},
    {"update_channel", channels::update_channel_command, device, {}, channels::update_channel_args},
    {"archive_channel", channels::archive_channel_command, device, {{"id", A::i64}, {"archived", A::flag}}},
    {"delete_channel", channels::delete_channel_command, device, {{"id", A::i64}}},
    {"list_channels", channels::list_channels_command, device, {{"include_archived", A::flag, opt}}},
    {"list_channel_messages", channels::list_channel_messages_command, device,
     {{"channel_id", A::i64}, {"before", A::i64, opt}, {"limit", A::i64, opt}}},
    {"post_channel_message", channels::post_channel_message_command, device,
     {{"channel_id", A::i64}, {"content", A::text}}},
    {"list_channel_tasks", channels::list_channel_tasks_command, device, {{"channel_id", A::i64}}},
    {"stop_channel_task", channels::stop_channel_task_command, device, {{"id", A::i64}}},
    {"resume_channel_task", channels::resume_channel_task_command, device, {{"id", A::i64}}},
    {"reassign_channel_task", channels::reassign_channel_task_command, device,
     {{"id", A::i64}, {"agent_id", A::text, sys}}},
    {"list_mcp_servers", mcp::list_mcp_servers_command, owner, {}},
    {"save_mcp_server", mcp::save_mcp_server_command, owner, {}, mcp::save_mcp_server_args},
    {"delete_mcp_server", mcp::delete_mcp_server_command, owner, {{"id", A::text, sys}}},
    {"set_agent_mcp", mcp::set_agent_mcp_command, owner,
     {{"agent_id", A::text, sys}, {"server_ids", A::texts, sys}}},
    {"list_mcp_catalog", mcp::list_mcp_catalog_command, device, {}},
    {"delete_skill", memory::delete_skill_command, owner, {{"name", A::text, sys}}},
    {"list_skill_sources", memory::list_skill_sources_command, device, {}},
    {"add_skill_source", memory::add_skill_source_command, owner,
     {{"url", A::text, argv}, {"label", A::text, opt}}},
    {"remove_skill_source", memory::remove_skill_source_command, owner, {{"id", A::text, sys}}},
    {"list_agent_templates", agent::list_agent_templates_command, device, {}},
    {"schedule_followup", workflows::schedule_followup_command, device,
     {{"agent_id", A::text, sys}, {"minutes", A::i64, opt}, {"at", A::i64, opt}, {"note", A::text}}},
    {"list_followups", workflows::list_followups_command, device, {{"agent_id", A::text, sys, opt}}},
    {"vault_list", vault::vault_list_command, device, {}},
    {"composio_status", vault::composio_status_command, device, {}},
    {"composio_set_enabled", vault::composio_set_enabled_command, owner, {{"enabled", A::flag}}},
    {"composio_agent", vault::composio_agent_command, device, {{"agent_id", A::text, sys}}},
    {"set_agent_vault", vault::set_agent_vault_command, owner,
     {{"agent_id", A::text, sys}, {"names", A::texts, sys}}},
    {"set_agent_github", vault::set_agent_github_command, owner,
     {{"agent_id", A::text, sys}, {"enabled", A::flag}}},
    {"get_telegram", telegram::get_telegram_command, owner, {}},
    {"remove_telegram_chat", telegram::remove_telegram_chat_command, owner, {{"id", A::i64}}},
    {"list_waits", workflows::list_waits_command, device, {{"agent_id", A::text, sys, opt}}},
    {"cancel_wait", workflows::cancel_wait_command, device, {{"id", A::text, sys}}},
    {"list_workflows", workflows::list_workflows_command, device, {}},
    {"save_workflow", workflows::save_workflow_command, device,
     {{"id", A::i64, opt}, {"name", A::text, sys}, {"enabled", A::flag}, {"nodes", A::value}, {"edges", A::value}}},
    {"delete_workflow", workflows::delete_workflow_command, device, {{"id", A::i64}}},
    {"run_workflow", workflows::run_workflow_command, device, {{"id", A::i64}, {"input", A::text, opt}}},
    {"list_workflow_runs", workflows::list_workflow_runs_command, device,
     {{"workflow_id", A::i64}, {"limit", A::i64, opt}}},
    {"get_workflow_run", workflows::get_workflow_run_command, device, {{"id", A::i64}}},
    {"cancel_workflow_run", workflows::cancel_workflow_run_command, device, {{"id", A::i64}}},
    {"get_automation", automation::get_automation_command, owner, {}},
    {"set_automation_agent", automation::set_automation_agent_command, owner,
     {{"agent_id", A::text, sys}, {"enabled", A::flag}}},
    {"list_webhooks", automation::list_webhooks_command, owner, {}},
    {"create_webhook", automation::create_webhook_command, owner,
     {{"name", A::text, sys}, {"target", A::value, req, checks_as<automation::read_webhook_target>},
      {"secret", A::text, opt}}},
    {"delete_webhook", automation::delete_webhook_command, owner, {{"id", A::i64}}},
    {"get_platform", platform::get_platform_command, device, {}},
    {"set_platform", platform::set_platform_command, owner,
     {{"start_at_login", A::flag, opt}, {"keep_awake", A::flag, opt}, {"close_to_tray", A::flag, opt}}},
    {"list_browser_profiles", computer::list_browser_profiles_command, device, {}},
    {"create_browser_profile", computer::create_browser_profile_command, owner, {{"name", A::text, sys}}},
    {"delete_browser_profile", computer::delete_browser_profile_command, owner, {{"name", A::text, sys}}},
    {"set_agent_browser_profile", computer::set_agent_browser_profile_command, owner,
     {{"agent_id", A::text, sys}, {"name", A::text, sys, opt}}},
    {"clear_trace", core::clear_trace_command, owner, {}},
    {"list_models", provider_admin::list_models_command, device,
     {{"provider", A::text}, {"refresh", A::flag, opt}}},
    {"delete_agent", agent::delete_agent_command, device, {{"id", A::text, sys}}},
    {"send_message", filled<chat::thread_prompt_args, chat::send_message_command>, device},
    {"steer_message", turn::steer_message_command, device,
     {{"agent_id", A::text, sys}, {"content", A::text}, {"thread_id", A::i64, opt}}},
    {"file_diff", coding_git::file_diff_command, device,
     {{"agent_id", A::text, sys}, {"path", A::text, argv}, {"thread_id", A::i64, opt}}},
    {"list_claude_sessions", agent::list_claude_sessions_command, device, {}},
    {"import_claude_session", agent::import_claude_session_command, owner,
     {{"session_id", A::text, sys}, {"name", A::text, sys, opt}}},
    {"tool_status", provider_admin::tool_status_command, device, {}},
    {"search", filled<chat::search_args, chat::search_command>, device},
    {"export_diagnostics", provider_admin::export_diagnostics_command, owner, {}},
    {"stage_attachment", filled<chat::staged_upload_args, chat::stage_attachment_command>, device},
    {"get_attachment", filled<chat::attachment_ref_args, chat::get_attachment_command>, device},
    {"list_providers", provider_admin::list_providers_command, device, {}},
    {"detect_local_models", provider_admin::detect_local_models_command, device, {}},
    {"probe_mcp_server", mcp::probe_mcp_server_command, owner, {{"id", A::text, sys}}},
    {"list_skills", memory::list_skills_command, device, {{"agent_id", A::text, sys, opt}}},
    {"import_skill", memory::import_skill_command, owner, {{"path", A::text, sys}}},
    {"set_agent_skills", memory::set_agent_skills_command, device,
     {{"agent_id", A::text, sys}, {"names", A::texts, sys}}},
    {"browse_skill_source", memory::browse_skill_source_command, owner, {{"id", A::text, sys}}},
    {"install_source_skill", memory::install_source_skill_command, owner,
     {{"source_id", A::text, sys}, {"path", A::text, sys}}},
    {"vault_status", vault::vault_status_command, device, {}},
    {"vault_set", vault::vault_set_command, owner,
     {{"name", A::text, sys}, {"value", A::text}, {"note", A::text, opt}}},
    {"vault_delete", vault::vault_delete_command, owner, {{"name", A::text, sys}}},
    {"composio_save_key", vault::composio_save_key_command, owner, {{"key", A::text}}},
    {"composio_forget_key", vault::composio_forget_key_command, owner, {}},
    {"composio_toolkits", vault::composio_toolkits_command, owner,
     {{"search", A::text, opt}, {"refresh", A::flag, opt}}},
    {"composio_tools", vault::composio_tools_command, owner,
     {{"toolkit", A::text}, {"refresh", A::flag, opt}}},
    {"composio_connections", vault::composio_connections_command, owner, {}},
    {"composio_connect", vault::composio_connect_command, owner, {{"toolkit", A::text}}},
    {"composio_connection", vault::composio_connection_command, owner, {{"connection_id", A::text, sys}}},
    {"composio_disconnect", vault::composio_disconnect_command, owner, {{"connection_id", A::text, sys}}},
    {"set_agent_composio", vault::set_agent_composio_command, owner,
     {{"agent_id", A::text, sys}, {"tools", A::value, req, checks_as<vault::read_picked_tools>},
      {"allow_reads", A::texts, opt}}},
    {"bridge_status", vault::bridge_status_command, device, {{"provider", A::text}}},
    {"bridge_search", vault::bridge_search_command, owner, {{"provider", A::text}, {"query", A::text}}},
    {"bridge_import", vault::bridge_import_command, owner,
     {{"provider", A::text}, {"item_id", A::text, sys}, {"name", A::text, sys}}},
    {"github_status", vault::github_status_command, device, {}},
    {"set_telegram", telegram::set_telegram_command, owner,
     {{"enabled", A::flag, opt}, {"token", A::text, opt}, {"agent_id", A::text, sys, opt},
      {"rotate_pairing", A::flag, opt}}},
    {"set_automation", automation::set_automation_command, owner,
     {{"enabled", A::flag}, {"rotate_token", A::flag, opt}}},
    {"export_data", xfer::export_data_command, owner, {{"path", A::text, sys}}},
    {"import_data", xfer::import_data_command, owner, {{"path", A::text, sys}}},
    {"import_preview", xfer::import_preview_command, owner, {{"source", A::text}, {"path", A::text, sys, opt}}},
    {"import_apply", agent::import_apply_command, owner,
     {{"source", A::text}, {"path", A::text, sys, opt}, {"names", A::texts, sys, opt}}},
    {"import_browser_cookies", computer::import_browser_cookies_command, owner,
     {{"name", A::text, sys}, {"cookie_jar", A::text, sys}}},
    {"read_trace", core::read_trace_command, owner, {{"limit", A::i64, opt}}},
    {"confirm_quit", not_available_remotely, owner, {{"force", A::value, opt}}},
    {"selftest_report", not_available_remotely, owner, {{"report", A::value, opt}}},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

const CommandEntry* find_command(std::string_view name) {
  // Every call looks its row up: each row by its name, indexed once.
  static const std::unordered_map<std::string_view, const CommandEntry*> by_base_name = [] {
    std::unordered_map<std::string_view, const CommandEntry*> index;
    for (const auto& row : kTable) index.try_emplace(row.name, &row);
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
