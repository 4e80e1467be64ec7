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
using enum RowFlag;

// A row: its name, the function that serves it (its type says how it runs; refused rows answer
// "Not available remotely" and read nothing), who may call it and its declared arguments.
// `owner`: only the owner; `device`: a paired device as well; `device_on_serve`: a paired device
// on the serve host only. `brief`: a blocking body that only reads the database briefly.
const CommandEntry kTable[] = {
    // voice
    {"voice_status", voice::voice_status_command, device, {}},
    {"voice_download_model", filled<text_id_args, voice::voice_download_model_command>, owner},
    {"voice_install_cli", voice::voice_install_cli_command, owner, {}},
    {"voice_cancel_download", filled<text_id_args, voice::voice_cancel_download_command>, owner},
    {"voice_remove_model", filled<text_id_args, voice::voice_remove_model_command>, owner},
    {"voice_transcribe", filled<voice::voice_transcribe_args, voice::voice_transcribe_command>, owner},

    // assistant
    {"assistant_status", voice::assistant_status_command, device, {}},
    {"assistant_set_enabled", filled<switch_args, voice::assistant_set_enabled_command>, owner},
    {"assistant_speak_test", filled<text_args<"text">, voice::assistant_speak_test_command>, owner},
    {"assistant_stop", voice::assistant_stop_command, owner, {}},
    {"notch_metrics", voice::notch_metrics_command, owner, {}},

    // chat_cmds
    {"delete_message", filled<chat::message_ref_args, chat::delete_message_command>, device},
    {"run_as_thread", filled<task_args, chat::run_as_thread_command>, device},
    {"get_todos", filled<task_args, chat::get_todos_command>, device},
    {"list_subagents", filled<task_args, chat::list_subagents_command>, device},
    {"duplicate_agent", filled<agent::duplicate_agent_args, agent::duplicate_agent_command>, device},
    {"stop_all_agents", agent::stop_all_agents_command, device, {}},
    {"set_section_parent", filled<memory::set_section_parent_args, memory::set_section_parent_command>, device},
    {"mark_chat_read", filled<chat::read_mark_args, chat::mark_chat_read_command>, device},
    {"mark_chat_unread", filled<chat::read_mark_args, chat::mark_chat_unread_command>, device},
    {"list_chat_reads", filled<maybe_agent_args, chat::list_chat_reads_command>, device},
    {"list_routine_runs", filled<id_limit_args<"routine_id">, workflows::list_routine_runs_command>, device},
    {"delete_history", filled<agent_thread_args, task_run::delete_history_command>, owner},
    {"read_workspace_file", filled<workspace::read_workspace_file_args, workspace::read_workspace_file_command>,
     device},
    {"stat_workspace_paths", filled<workspace::stat_workspace_paths_args, workspace::stat_workspace_paths_command>,
     device},
    {"list_workspace_dir", filled<workspace::list_workspace_dir_args, workspace::list_workspace_dir_command>, device},
    {"search_workspace_files",
     filled<workspace::search_workspace_files_args, workspace::search_workspace_files_command>, device},
    {"save_attachment", filled<id_args, chat::save_attachment_command>, owner},
    {"branch_thread", filled<chat::branch_point_args, chat::branch_thread_command>, device},
    {"ask_side_question", filled<turn::ask_side_question_args, turn::ask_side_question_command>, device},
    {"storage_overview", chat::storage_overview_command, device, {}},
    {"storage_cleanup", filled<text_args<"kind">, chat::storage_cleanup_command>, owner},
    {"activity_stats", run::activity_stats_command, device, {}},
    {"list_agent_processes", chat::list_agent_processes_command, device, {}},
    {"stop_agent_process", filled<chat::process_ref_args, chat::stop_agent_process_command>, device},
    {"send_now", filled<agent_task_args, task_run::send_now_command>, device},
    {"inspect_archive", filled<path_args, xfer::inspect_archive_command>, owner},
    {"open_external", not_available_remotely, owner, {{"url", A::value, opt}}},
    {"reveal_path", not_available_remotely, owner,
     {{"agent_id", A::value, opt}, {"path", A::value, opt}, {"thread_id", A::value, opt}}},
    {"open_path", not_available_remotely, owner,
     {{"agent_id", A::value, opt}, {"path", A::value, opt}, {"thread_id", A::value, opt}}},

    // goal
    {"goal_estimate", filled<goals::goal_estimate_args, goals::goal_estimate_command>, device},
    {"goal_start", filled<goals::goal_start_args, goals::goal_start_command>, device},
    {"goal_get", filled<agent_thread_args, goals::goal_get_command>, device},
    {"goal_list", filled<agent_limit_args, goals::goal_list_command>, device},
    {"goal_pause", filled<goals::goal_ref_args, goals::goal_pause_command>, device},
    {"goal_resume", filled<goals::goal_ref_args, goals::goal_resume_command>, device},
    {"goal_stop", filled<goals::goal_ref_args, goals::goal_stop_command>, device},
    {"goal_edit", filled<goals::goal_edit_args, goals::goal_edit_command>, device},
    {"goal_events", filled<id_page_args<"goal_id">, goals::goal_events_command>, device},
    {"goal_items", filled<goals::goal_items_args, goals::goal_items_command>, device},
    {"goal_items_add", filled<goals::goal_items_add_args, goals::goal_items_add_command>, device},
    {"goal_export", filled<goals::goal_export_args, goals::goal_export_command>, device},

    // coding_cmds
    {"set_agent_coding", filled<agent::set_agent_coding_args, agent::set_agent_coding_command>, device},
    {"set_thread_interaction",
     filled<coding_git::set_thread_interaction_args, coding_git::set_thread_interaction_command>, device},
    {"list_editors", workspace::list_editors_command, owner, {}},
    {"script_stop", filled<workspace::script_run_ref_args, workspace::script_stop_command>, device},
    {"list_script_runs", filled<agent_thread_args, workspace::list_script_runs_command>, device},
    {"script_output", filled<workspace::script_run_ref_args, workspace::script_output_command>, device},
    {"ports_watch", filled<workspace::ports_watch_args, workspace::ports_watch_command>, device},
    {"terminal_open", filled<workspace::terminal_open_args, workspace::terminal_open_command>, device},
    {"terminal_write", filled<workspace::terminal_write_args, workspace::terminal_write_command>, device},
    {"terminal_resize", filled<workspace::terminal_resize_args, workspace::terminal_resize_command>, device},
    {"terminal_close", filled<workspace::terminal_ref_args, workspace::terminal_close_command>, device},
    {"terminal_replay", filled<workspace::terminal_ref_args, workspace::terminal_replay_command>, device},
    {"git_status", filled<agent_thread_args, coding_git::git_status_command>, device},
    {"git_branches", filled<agent_thread_args, coding_git::git_branches_command>, device},
    {"git_log", filled<coding_git::git_log_args, coding_git::git_log_command>, device},
    {"git_diff_meta", filled<coding_git::git_diff_meta_args, coding_git::git_diff_meta_command>, device},
    {"git_diff_file", filled<coding_git::git_diff_file_args, coding_git::git_diff_file_command>, device},
    {"git_commit", filled<coding_git::git_commit_args, coding_git::git_commit_command>, device},
    {"git_push", filled<coding_git::git_push_args, coding_git::git_push_command>, device},
    {"git_fetch", filled<agent_thread_args, coding_git::git_fetch_command>, device},
    {"git_pr_create", filled<coding_git::git_pr_create_args, coding_git::git_pr_create_command>, device},
    {"git_pr_view", filled<agent_thread_args, coding_git::git_pr_view_command>, device},
    {"worktree_create", filled<coding_git::worktree_create_args, coding_git::worktree_create_command>, device},
    {"worktree_remove", filled<coding_git::worktree_remove_args, coding_git::worktree_remove_command>, device},
    {"checkpoint_restore", filled<coding_git::checkpoint_restore_args, coding_git::checkpoint_restore_command>, device},
    {"worktree_cleanup", filled<workspace::worktree_cleanup_args, workspace::worktree_cleanup_command>, device},
    {"list_workspace_files", filled<workspace::list_workspace_files_args, workspace::list_workspace_files_command>,
     device},
    {"script_run", filled<workspace::script_run_args, workspace::script_run_command>, device},
    {"list_ports", filled<agent_thread_args, workspace::list_ports_command>, device},
    {"open_in_editor", not_available_remotely, owner,
     {{"agent_id", A::value, opt}, {"thread_id", A::value, opt}, {"path", A::value, opt}, {"line", A::value, opt},
      {"editor", A::value, opt}}},

    // savers
    {"set_agent_savers", filled<agent::set_agent_savers_args, agent::set_agent_savers_command>, device},

    // computer
    {"set_agent_computer", filled<agent::set_agent_computer_args, voice::set_agent_computer_and_stop_hotkey>, device},
    {"computer_stop", filled<agent_args, agent::computer_stop_command>, device},
    {"list_computer_log", filled<agent_limit_args, computer::list_computer_log_command>, device},
    {"computer_status", filled<agent_args, computer::computer_status_command>, device},
    {"computer_open_settings", not_available_remotely, owner, {{"pane", A::value, opt}}},

    // decision
    {"decisions_status", computer::decisions_status_command, device, {}},
    {"decisions_set_key", filled<text_args<"key">, computer::decisions_set_key_command>, owner},
    {"decisions_clear_key", computer::decisions_clear_key_command, owner, {}},
    {"decisions_set_options", filled<computer::decisions_set_options_args, computer::decisions_set_options_command>,
     owner},
    {"decisions_test", computer::decisions_test_command, owner, {}},

    // routing
    {"list_route_log", filled<agent_limit_args, run::list_route_log_command>, device},

    // swarm
    {"swarm_status", filled<task_run::swarm_thread_args, task_run::swarm_status_command>, device},
    {"swarm_integrate", filled<task_run::swarm_thread_args, task_run::swarm_integrate_command>, device},

    // cloud, swarm_cloud
    {"set_agent_cloud", filled<cloud::set_agent_cloud_args, cloud::set_agent_cloud_command>, owner},
    {"cloud_status", cloud::cloud_status_command, device, {}},
    {"cloud_kill_all", cloud::cloud_kill_all_command, device, {}},

    // claude_auth
    {"claude_auth_status", provider_admin::claude_auth_status_command, device_on_serve, {}},
    {"claude_auth_start", filled<text_args<"account">, provider_admin::claude_auth_start_command>, device_on_serve},
    {"claude_auth_submit", filled<text_args<"code">, provider_admin::claude_auth_submit_command>, device_on_serve},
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
    {"task_timings", filled<agent_task_args, chat::task_timings_command>, device},
    {"timings_summary", filled<agent_limit_args, chat::timings_summary_command>, device},
    {"set_agent_dirs", filled<agent_names_args<"dirs">, agent::set_agent_dirs_command>, device},
    {"set_agent_cache_ttl", filled<agent::set_agent_cache_ttl_args, agent::set_agent_cache_ttl_command>, device},
    {"list_usage_holds", agent::list_usage_holds_command, device, {}},
    {"answer_usage_hold", filled<agent::answer_usage_hold_args, agent::answer_usage_hold_command>, device},
    {"list_agents", agent::list_agents_command, device | brief | kept, {}},
    {"create_agent", filled<agent::create_agent_args, agent::create_agent_command>, device},
    {"update_agent", filled<agent::update_agent_args, agent::update_agent_command>, device},
    {"list_messages", filled<agent_page_args, turn::list_messages_command>, device},
    {"list_tasks", filled<agent_page_args, turn::list_tasks_command>, device},
    {"cancel_task", filled<agent_thread_args, task_run::cancel_task_command>, device},
    {"cancel_queued", filled<task_args, agent::cancel_queued_command>, device},
    {"list_routines", filled<agent_args, workflows::list_routines_command>, device},
    {"create_routine", filled<workflows::create_routine_args, workflows::create_routine_command>, device},
    {"set_routine_enabled", filled<id_flag_args<"enabled">, workflows::set_routine_enabled_command>, device},
    {"delete_routine", filled<id_args, workflows::delete_routine_command>, device},
    {"get_settings", settings::get_settings_command, device | brief | kept, {}},
    {"set_settings", settings::set_settings_command, device, {}, settings::set_settings_args},
    {"list_sections", memory::list_sections_command, device | brief, {}},
    {"create_section", filled<name_args, memory::create_section_command>, device},
    {"rename_section", filled<memory::rename_section_args, memory::rename_section_command>, device},
    {"delete_section", filled<id_args, memory::delete_section_command>, device},
    {"set_section_collapsed", filled<id_flag_args<"collapsed">, memory::set_section_collapsed_command>, device},
    {"reorder_sections", filled<memory::reorder_sections_args, memory::reorder_sections_command>, device},
    {"reorder_agents", filled<memory::reorder_agents_args, memory::reorder_agents_command>, device},
    {"list_memories", filled<agent_args, memory::list_memories_command>, device | brief},
    {"add_memory", filled<memory::add_memory_args, memory::add_memory_command>, device},
    {"update_memory", filled<memory::update_memory_args, memory::update_memory_command>, device},
    {"delete_memory", filled<id_args, memory::delete_memory_command>, device},
    {"react_message", filled<chat::reaction_args, chat::react_message_command>, device},
    {"reorder_queued", filled<agent::reorder_queued_args, agent::reorder_queued_command>, device},
    {"update_queued", filled<id_text_args<"task_id", "content">, chat::update_queued_command>, device},
    {"usage_stats", filled<count_args<"days">, run::usage_stats_command>, device},
    {"compact_agent", filled<text_id_args, chat::compact_agent_command>, device},
    {"notify", filled<chat::notice_args, chat::notify_command>, owner},
    {"delete_attachment", filled<id_args, chat::delete_attachment_command>, device},
    {"create_thread", filled<chat::new_thread_args, chat::create_thread_command>, device},
    {"list_threads", filled<chat::thread_list_args, chat::list_threads_command>, device},
    {"rename_thread", filled<id_text_args<"id", "title">, chat::rename_thread_command>, device},
    {"archive_thread", filled<id_flag_args<"archived">, chat::archive_thread_command>, device},
    {"delete_thread", filled<id_args, chat::delete_thread_command>, device},
    {"update_routine", filled<workflows::update_routine_args, workflows::update_routine_command>, device},
    {"run_routine_now", filled<run_now_args<"payload">, workflows::run_routine_now_command>, device},
    {"list_all_routines", workflows::list_all_routines_command, device, {}},
    {"upcoming_runs", filled<count_args<"days">, workflows::upcoming_runs_command>, device},
    {"save_custom_provider",
     filled<provider_admin::save_custom_provider_args, provider_admin::save_custom_provider_command>, owner},
    {"list_custom_providers", provider_admin::list_custom_providers_command, owner, {}},
    {"delete_custom_provider", filled<text_id_args, provider_admin::delete_custom_provider_command>, owner},
    {"list_approvals", filled<approvals::list_approvals_args, approvals::list_approvals_command>, device},
    {"answer_approval", filled<approvals::answer_approval_args, approvals::answer_approval_command>, device},
    {"list_approval_rules", filled<agent_args, approvals::list_approval_rules_command>, device},
    {"delete_approval_rule", filled<id_args, approvals::delete_approval_rule_command>, device},
    {"create_channel", filled<channels::create_channel_args, channels::create_channel_command>, device},
    {"update_channel", filled<channels::update_channel_args, channels::update_channel_command>, device},
    {"archive_channel", filled<id_flag_args<"archived">, channels::archive_channel_command>, device},
    {"delete_channel", filled<id_args, channels::delete_channel_command>, device},
    {"list_channels", filled<channels::list_channels_args, channels::list_channels_command>, device},
    {"list_channel_messages", filled<id_page_args<"channel_id">, channels::list_channel_messages_command>, device},
    {"post_channel_message", filled<id_text_args<"channel_id", "content">, channels::post_channel_message_command>,
     device},
    {"list_channel_tasks", filled<channels::list_channel_tasks_args, channels::list_channel_tasks_command>, device},
    {"stop_channel_task", filled<id_args, channels::stop_channel_task_command>, device},
    {"resume_channel_task", filled<id_args, channels::resume_channel_task_command>, device},
    {"reassign_channel_task", filled<id_agent_args, channels::reassign_channel_task_command>, device},
    {"list_mcp_servers", mcp::list_mcp_servers_command, owner, {}},
    {"save_mcp_server", filled<mcp::save_mcp_server_args, mcp::save_mcp_server_command>, owner},
    {"delete_mcp_server", filled<text_id_args, mcp::delete_mcp_server_command>, owner},
    {"set_agent_mcp", filled<agent_names_args<"server_ids">, mcp::set_agent_mcp_command>, owner},
    {"list_mcp_catalog", mcp::list_mcp_catalog_command, device, {}},
    {"delete_skill", filled<name_args, memory::delete_skill_command>, owner},
    {"list_skill_sources", memory::list_skill_sources_command, device, {}},
    {"add_skill_source", filled<memory::add_skill_source_args, memory::add_skill_source_command>, owner},
    {"remove_skill_source", filled<text_id_args, memory::remove_skill_source_command>, owner},
    {"list_agent_templates", agent::list_agent_templates_command, device, {}},
    {"schedule_followup", filled<workflows::schedule_followup_args, workflows::schedule_followup_command>, device},
    {"list_followups", filled<maybe_agent_args, workflows::list_followups_command>, device},
    {"vault_list", vault::vault_list_command, device, {}},
    {"composio_status", vault::composio_status_command, device, {}},
    {"composio_set_enabled", filled<switch_args, vault::composio_set_enabled_command>, owner},
    {"composio_agent", filled<agent_args, vault::composio_agent_command>, device},
    {"set_agent_vault", filled<agent_names_args<"names">, vault::set_agent_vault_command>, owner},
    {"set_agent_github", filled<agent_switch_args, vault::set_agent_github_command>, owner},
    {"get_telegram", telegram::get_telegram_command, owner, {}},
    {"remove_telegram_chat", filled<id_args, telegram::remove_telegram_chat_command>, owner},
    {"list_waits", filled<maybe_agent_args, workflows::list_waits_command>, device},
    {"cancel_wait", filled<text_id_args, workflows::cancel_wait_command>, device},
    {"list_workflows", workflows::list_workflows_command, device, {}},
    {"save_workflow", filled<workflows::save_workflow_args, workflows::save_workflow_command>, device},
    {"delete_workflow", filled<id_args, workflows::delete_workflow_command>, device},
    {"run_workflow", filled<run_now_args<"input">, workflows::run_workflow_command>, device},
    {"list_workflow_runs", filled<id_limit_args<"workflow_id">, workflows::list_workflow_runs_command>, device},
    {"get_workflow_run", filled<id_args, workflows::get_workflow_run_command>, device},
    {"cancel_workflow_run", filled<id_args, workflows::cancel_workflow_run_command>, device},
    {"get_automation", automation::get_automation_command, owner, {}},
    {"set_automation_agent", filled<agent_switch_args, automation::set_automation_agent_command>, owner},
    {"list_webhooks", automation::list_webhooks_command, owner, {}},
    {"create_webhook", filled<automation::create_webhook_args, automation::create_webhook_command>, owner},
    {"delete_webhook", filled<id_args, automation::delete_webhook_command>, owner},
    {"get_platform", platform::get_platform_command, device, {}},
    {"set_platform", filled<platform::set_platform_args, platform::set_platform_command>, owner},
    {"list_browser_profiles", computer::list_browser_profiles_command, device, {}},
    {"create_browser_profile", filled<name_args, computer::create_browser_profile_command>, owner},
    {"delete_browser_profile", filled<name_args, computer::delete_browser_profile_command>, owner},
    {"set_agent_browser_profile",
     filled<computer::set_agent_browser_profile_args, computer::set_agent_browser_profile_command>, owner},
    {"clear_trace", core::clear_trace_command, owner, {}},
    {"list_models", filled<listing_args<"provider">, provider_admin::list_models_command>, device},
    {"delete_agent", filled<text_id_args, agent::delete_agent_command>, device},
    {"send_message", filled<chat::thread_prompt_args, chat::send_message_command>, device},
    {"steer_message", filled<turn::steer_message_args, turn::steer_message_command>, device},
    {"file_diff", filled<coding_git::file_diff_args, coding_git::file_diff_command>, device},
    {"list_claude_sessions", agent::list_claude_sessions_command, device, {}},
    {"import_claude_session", filled<agent::import_claude_session_args, agent::import_claude_session_command>, owner},
    {"tool_status", provider_admin::tool_status_command, device, {}},
    {"search", filled<chat::search_args, chat::search_command>, device},
    {"export_diagnostics", provider_admin::export_diagnostics_command, owner, {}},
    {"stage_attachment", filled<chat::staged_upload_args, chat::stage_attachment_command>, device},
    {"get_attachment", filled<id_agent_args, chat::get_attachment_command>, device},
    {"list_providers", provider_admin::list_providers_command, device, {}},
    {"detect_local_models", provider_admin::detect_local_models_command, device, {}},
    {"probe_mcp_server", filled<text_id_args, mcp::probe_mcp_server_command>, owner},
    {"list_skills", filled<maybe_agent_args, memory::list_skills_command>, device},
    {"import_skill", filled<path_args, memory::import_skill_command>, owner},
    {"set_agent_skills", filled<agent_names_args<"names">, memory::set_agent_skills_command>, device},
    {"browse_skill_source", filled<text_id_args, memory::browse_skill_source_command>, owner},
    {"install_source_skill", filled<memory::install_source_skill_args, memory::install_source_skill_command>, owner},
    {"vault_status", vault::vault_status_command, device, {}},
    {"vault_set", filled<vault::vault_set_args, vault::vault_set_command>, owner},
    {"vault_delete", filled<name_args, vault::vault_delete_command>, owner},
    {"composio_save_key", filled<text_args<"key">, vault::composio_save_key_command>, owner},
    {"composio_forget_key", vault::composio_forget_key_command, owner, {}},
    {"composio_toolkits", filled<vault::composio_toolkits_args, vault::composio_toolkits_command>, owner},
    {"composio_tools", filled<listing_args<"toolkit">, vault::composio_tools_command>, owner},
    {"composio_connections", vault::composio_connections_command, owner, {}},
    {"composio_connect", filled<text_args<"toolkit">, vault::composio_connect_command>, owner},
    {"composio_connection", filled<vault::connection_ref_args, vault::composio_connection_command>, owner},
    {"composio_disconnect", filled<vault::connection_ref_args, vault::composio_disconnect_command>, owner},
    {"set_agent_composio", filled<vault::set_agent_composio_args, vault::set_agent_composio_command>, owner},
    {"bridge_status", filled<text_args<"provider">, vault::bridge_status_command>, device},
    {"bridge_search", filled<vault::bridge_search_args, vault::bridge_search_command>, owner},
    {"bridge_import", filled<vault::bridge_import_args, vault::bridge_import_command>, owner},
    {"github_status", vault::github_status_command, device, {}},
    {"set_telegram", filled<telegram::set_telegram_args, telegram::set_telegram_command>, owner},
    {"set_automation", filled<automation::set_automation_args, automation::set_automation_command>, owner},
    {"export_data", filled<path_args, xfer::export_data_command>, owner},
    {"import_data", filled<path_args, xfer::import_data_command>, owner},
    {"import_preview", filled<xfer::import_preview_args, xfer::import_preview_command>, owner},
    {"import_apply", filled<agent::import_apply_args, agent::import_apply_command>, owner},
    {"import_browser_cookies", filled<computer::import_browser_cookies_args, computer::import_browser_cookies_command>,
     owner},
    {"read_trace", filled<count_args<"limit">, core::read_trace_command>, owner},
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
