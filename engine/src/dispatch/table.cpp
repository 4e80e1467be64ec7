#include "engine/src/dispatch/table.hpp"

#include <unordered_map>

#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/dispatch/assistant_commands.hpp"
#include "engine/src/agent/claude_sessions.hpp"
#include "engine/src/agent/queue_order.hpp"
#include "engine/src/automation/automation_commands.hpp"
#include "engine/src/automation/webhook_commands.hpp"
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
#include "engine/src/agent/savers_command.hpp"
#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/agent/update_agent.hpp"
#include "engine/src/agent/usage_holds.hpp"
#include "engine/src/chat/agent_processes.hpp"
#include "engine/src/cloud/cloud_commands.hpp"
#include "engine/src/chat/storage_overview.hpp"
#include "engine/src/dispatch/activity_stats_command.hpp"
#include "engine/src/dispatch/cancel_task_command.hpp"
#include "engine/src/export/archive_inspection.hpp"
#include "engine/src/dispatch/chat_commands.hpp"
#include "engine/src/dispatch/chat_reshape_commands.hpp"
#include "engine/src/dispatch/delete_agent_command.hpp"
#include "engine/src/dispatch/delete_history_command.hpp"
#include "engine/src/dispatch/duplicate_agent_command.hpp"
#include "engine/src/dispatch/send_message_command.hpp"
#include "engine/src/dispatch/send_now_command.hpp"
#include "engine/src/dispatch/steer_message_command.hpp"
#include "engine/src/dispatch/history_commands.hpp"
#include "engine/src/dispatch/diagnostics_export.hpp"
#include "engine/src/dispatch/notify_compact_commands.hpp"
#include "engine/src/dispatch/queued_edit_commands.hpp"
#include "engine/src/dispatch/search_command.hpp"
#include "engine/src/dispatch/swarm_commands.hpp"
#include "engine/src/dispatch/usage_stats_command.hpp"
#include "engine/src/provider_admin/tool_status.hpp"
#include "engine/src/dispatch/timings_commands.hpp"
#include "engine/src/dispatch/side_question_command.hpp"
#include "engine/src/approvals/approval_commands.hpp"
#include "engine/src/channels/channel_admin_commands.hpp"
#include "engine/src/channels/channel_edit_commands.hpp"
#include "engine/src/channels/channel_message_commands.hpp"
#include "engine/src/channels/channel_task_commands.hpp"
#include "engine/src/dispatch/settings_commands.hpp"
#include "engine/src/dispatch/trace_commands.hpp"
#include "engine/src/export/data_commands.hpp"
#include "engine/src/goals/goal_commands.hpp"
#include "engine/src/goals/goal_start.hpp"
#include "engine/src/export/platform_commands.hpp"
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

// A row's handler is the function that serves it. Refused rows answer "Not available remotely"
// and read nothing.
constexpr CommandEntry kTable[] = {
    // voice
    {"voice :: voice_status", Blocking, voice::voice_status_command, "core"},
    {"voice :: voice_download_model", Blocking, voice::voice_download_model_command, "core id"},
    {"voice :: voice_install_cli", Blocking, voice::voice_install_cli_command, "core"},
    {"voice :: voice_cancel_download", Blocking, voice::voice_cancel_download_command, "core id"},
    {"voice :: voice_remove_model", Blocking, voice::voice_remove_model_command, "core id"},
    {"voice :: voice_transcribe", InPlace, voice::voice_transcribe_command, "core audio language"},

    // assistant
    {"assistant :: assistant_status", Blocking, assistant_status_command, "core"},
    {"assistant :: assistant_set_enabled", Blocking, assistant_set_enabled_command, "core enabled"},
    {"assistant :: assistant_speak_test", Blocking, assistant_speak_test_command, "core text"},
    {"assistant :: assistant_stop", Blocking, assistant_stop_command, "core"},
    {"assistant :: notch_metrics", Blocking, notch_metrics_command, "core"},

    // chat_cmds
    {"chat_cmds :: delete_message", Blocking, delete_message_command, "core message_id"},
    {"chat_cmds :: run_as_thread", Blocking, run_as_thread_command, "core task_id"},
    {"chat_cmds :: get_todos", Blocking, get_todos_command, "core task_id"},
    {"chat_cmds :: list_subagents", Blocking, list_subagents_command, "core task_id"},
    {"chat_cmds :: duplicate_agent", Blocking, duplicate_agent_command, "core id memories"},
    {"chat_cmds :: stop_all_agents", Blocking, agent::stop_all_agents_command, "core"},
    {"chat_cmds :: set_section_parent", Blocking, memory::set_section_parent_command, "core id parent_id"},
    {"chat_cmds :: mark_chat_read", Blocking, mark_chat_read_command, "core agent_id thread_id message_id"},
    {"chat_cmds :: mark_chat_unread", Blocking, mark_chat_unread_command, "core agent_id thread_id message_id"},
    {"chat_cmds :: list_chat_reads", Blocking, list_chat_reads_command, "core agent_id"},
    {"chat_cmds :: list_routine_runs", Blocking, workflows::list_routine_runs_command, "core routine_id limit"},
    {"chat_cmds :: delete_history", Blocking, delete_history_command, "core agent_id thread_id"},
    {"chat_cmds :: read_workspace_file", InPlace, workspace::read_workspace_file_command, "core agent_id path offset limit thread_id"},
    {"chat_cmds :: stat_workspace_paths", InPlace, workspace::stat_workspace_paths_command, "core agent_id paths thread_id"},
    {"chat_cmds :: list_workspace_dir", InPlace, workspace::list_workspace_dir_command, "core agent_id path thread_id"},
    {"chat_cmds :: search_workspace_files", InPlace, workspace::search_workspace_files_command, "core agent_id query r#type sort limit thread_id"},
    {"chat_cmds :: save_attachment", InPlace, save_attachment_command, "core id"},
    {"chat_cmds :: branch_thread", InPlace, branch_thread_command, "core agent_id thread_id message_id"},
    {"chat_cmds :: ask_side_question", InPlace, ask_side_question_command, "core agent_id thread_id question"},
    {"chat_cmds :: storage_overview", InPlace, chat::storage_overview_command, "core"},
    {"chat_cmds :: storage_cleanup", InPlace, chat::storage_cleanup_command, "core kind"},
    {"chat_cmds :: activity_stats", InPlace, activity_stats_command, "core"},
    {"chat_cmds :: list_agent_processes", InPlace, chat::list_agent_processes_command, "core"},
    {"chat_cmds :: stop_agent_process", InPlace, chat::stop_agent_process_command, "core pid"},
    {"chat_cmds :: send_now", InPlace, send_now_command, "core agent_id task_id"},
    {"chat_cmds :: inspect_archive", InPlace, xfer::inspect_archive_command, "core path"},
    {"chat_cmds :: open_external", Refused, not_available_remotely, "core url"},
    {"chat_cmds :: reveal_path", Refused, not_available_remotely, "core agent_id path thread_id"},
    {"chat_cmds :: open_path", Refused, not_available_remotely, "core agent_id path thread_id"},

    // goal
    {"goal :: goal_estimate", Blocking, goals::goal_estimate_command, "core agent_id thread_id mode items budgets"},
    {"goal :: goal_start", Blocking, goals::goal_start_command,
     "core agent_id thread_id condition mode check budgets options items consent_usd"},
    {"goal :: goal_get", Blocking, goals::goal_get_command, "core agent_id thread_id"},
    {"goal :: goal_list", Blocking, goals::goal_list_command, "core agent_id limit"},
    {"goal :: goal_pause", Blocking, goals::goal_pause_command, "core goal_id"},
    {"goal :: goal_resume", Blocking, goals::goal_resume_command, "core goal_id"},
    {"goal :: goal_stop", Blocking, goals::goal_stop_command, "core goal_id"},
    {"goal :: goal_edit", Blocking, goals::goal_edit_command, "core goal_id condition budgets options consent_usd"},
    {"goal :: goal_events", Blocking, goals::goal_events_command, "core goal_id before limit"},
    {"goal :: goal_items", Blocking, goals::goal_items_command, "core goal_id status before limit"},
    {"goal :: goal_items_add", Blocking, goals::goal_items_add_command, "core goal_id items"},
    {"goal :: goal_export", Blocking, goals::goal_export_command, "core goal_id format path"},

    // coding_cmds
    {"coding_cmds :: set_agent_coding", Blocking, agent::set_agent_coding_command, "core agent_id coding"},
    {"coding_cmds :: set_thread_interaction", Blocking, coding_git::set_thread_interaction_command, "core thread_id mode"},
    {"coding_cmds :: list_editors", Blocking, workspace::list_editors_command, ""},
    {"coding_cmds :: script_stop", Blocking, workspace::script_stop_command, "core run_id"},
    {"coding_cmds :: list_script_runs", Blocking, workspace::list_script_runs_command, "core agent_id thread_id"},
    {"coding_cmds :: script_output", Blocking, workspace::script_output_command, "core run_id"},
    {"coding_cmds :: ports_watch", Blocking, workspace::ports_watch_command, "core agent_id thread_id on"},
    {"coding_cmds :: terminal_open", Blocking, workspace::terminal_open_command, "core agent_id thread_id cols rows"},
    {"coding_cmds :: terminal_write", Blocking, workspace::terminal_write_command, "core terminal_id data"},
    {"coding_cmds :: terminal_resize", Blocking, workspace::terminal_resize_command, "core terminal_id cols rows"},
    {"coding_cmds :: terminal_close", Blocking, workspace::terminal_close_command, "core terminal_id"},
    {"coding_cmds :: terminal_replay", Blocking, workspace::terminal_replay_command, "core terminal_id"},
    {"coding_cmds :: git_status", InPlace, coding_git::git_status_command, "core agent_id thread_id"},
    {"coding_cmds :: git_branches", InPlace, coding_git::git_branches_command, "core agent_id thread_id"},
    {"coding_cmds :: git_log", InPlace, coding_git::git_log_command, "core agent_id thread_id limit repo_path"},
    {"coding_cmds :: git_diff_meta", InPlace, coding_git::git_diff_meta_command, "core agent_id thread_id source ignore_whitespace repo_path"},
    {"coding_cmds :: git_diff_file", InPlace, coding_git::git_diff_file_command,
     "core agent_id thread_id source path ignore_whitespace include_large repo_path"},
    {"coding_cmds :: git_commit", InPlace, coding_git::git_commit_command, "core agent_id thread_id message paths amend"},
    {"coding_cmds :: git_push", InPlace, coding_git::git_push_command, "core agent_id thread_id set_upstream"},
    {"coding_cmds :: git_fetch", InPlace, coding_git::git_fetch_command, "core agent_id thread_id"},
    {"coding_cmds :: git_pr_create", InPlace, coding_git::git_pr_create_command, "core agent_id thread_id title body draft base"},
    {"coding_cmds :: git_pr_view", InPlace, coding_git::git_pr_view_command, "core agent_id thread_id"},
    {"coding_cmds :: worktree_create", InPlace, coding_git::worktree_create_command, "core thread_id base_ref branch"},
    {"coding_cmds :: worktree_remove", InPlace, coding_git::worktree_remove_command, "core thread_id force"},
    {"coding_cmds :: checkpoint_restore", InPlace, coding_git::checkpoint_restore_command, "core task_id force"},
    {"coding_cmds :: worktree_cleanup", InPlace, workspace::worktree_cleanup_command, "core dry_run"},
    {"coding_cmds :: list_workspace_files", InPlace, workspace::list_workspace_files_command, "core agent_id thread_id query limit"},
    {"coding_cmds :: script_run", InPlace, workspace::script_run_command, "core agent_id thread_id script_id"},
    {"coding_cmds :: list_ports", InPlace, workspace::list_ports_command, "core agent_id thread_id"},
    {"coding_cmds :: open_in_editor", Refused, not_available_remotely, "core agent_id thread_id path line editor"},

    // savers
    {"savers :: set_agent_savers", Blocking, agent::set_agent_savers_command, "core id patch"},

    // computer
    {"computer :: set_agent_computer", Blocking, set_agent_computer_and_stop_hotkey, "core id patch"},
    {"computer :: computer_stop", Blocking, agent::computer_stop_command, "core agent_id"},
    {"computer :: list_computer_log", Blocking, computer::list_computer_log_command, "core agent_id limit"},
    {"computer :: computer_status", InPlace, computer::computer_status_command, "core agent_id"},
    {"computer :: computer_open_settings", Refused, not_available_remotely, "core pane"},

    // decision
    {"decision :: decisions_status", Blocking, computer::decisions_status_command, "core"},
    {"decision :: decisions_set_key", Blocking, computer::decisions_set_key_command, "core key"},
    {"decision :: decisions_clear_key", Blocking, computer::decisions_clear_key_command, "core"},
    {"decision :: decisions_set_options", Blocking, computer::decisions_set_options_command, "core model send_screenshots"},
    {"decision :: decisions_test", InPlace, computer::decisions_test_command, "core"},

    // routing
    {"routing :: list_route_log", Blocking, run::list_route_log_command, "core agent_id limit"},

    // swarm
    {"swarm :: swarm_status", InPlace, swarm_status_command, "core agent_id thread_id"},
    {"swarm :: swarm_integrate", InPlace, swarm_integrate_command, "core agent_id thread_id"},

    // cloud :: swarm_cloud
    {"cloud :: swarm_cloud :: set_agent_cloud", Blocking, cloud::set_agent_cloud_command, "core agent_id cloud"},
    {"cloud :: swarm_cloud :: cloud_status", InPlace, cloud::cloud_status_command, "core"},
    {"cloud :: swarm_cloud :: cloud_kill_all", InPlace, cloud::cloud_kill_all_command, "core"},

    // claude_auth
    {"claude_auth :: claude_auth_status", InPlace, provider_admin::claude_auth_status_command, "core"},
    {"claude_auth :: claude_auth_start", InPlace, provider_admin::claude_auth_start_command, "core account"},
    {"claude_auth :: claude_auth_submit", InPlace, provider_admin::claude_auth_submit_command, "core code"},
    {"claude_auth :: claude_auth_cancel", InPlace, provider_admin::claude_auth_cancel_command, "core"},
    {"claude_auth :: claude_auth_logout", InPlace, provider_admin::claude_auth_logout_command, "core"},

    // automation :: public
    {"automation :: public :: public_webhook_status", Blocking, automation::public_webhook_status_command, "server"},
    {"automation :: public :: set_public_webhook", Refused, not_available_remotely, "server enabled host port"},
    {"automation :: public :: set_tunnel_token", Refused, not_available_remotely, "server token"},
    {"automation :: public :: forget_tunnel_token", Refused, not_available_remotely, "server"},
    {"automation :: public :: test_public_webhook", Refused, not_available_remotely, "server"},

    // remote
    {"remote :: remote_pair_start", Refused, not_available_remotely, "core"},
    {"remote :: remote_list_devices", Refused, not_available_remotely, "core"},
    {"remote :: remote_revoke_device", Refused, not_available_remotely, "core id"},
    {"remote :: remote_set_device_computer", Refused, not_available_remotely, "core id allow"},
    {"remote :: remote_get_options", Refused, not_available_remotely, "core"},
    {"remote :: remote_set_options", Refused, not_available_remotely, "core allow_computer allowed_hosts"},
    {"remote :: remote_listen_get", Refused, not_available_remotely, "host"},
    {"remote :: remote_listen_set", Refused, not_available_remotely, "host enabled port bind"},

    // tailscale
    {"tailscale :: tailscale_status", Refused, not_available_remotely, "host"},
    {"tailscale :: tailscale_enable", Refused, not_available_remotely, "host"},
    {"tailscale :: tailscale_disable", Refused, not_available_remotely, "host"},

    // tunnel
    {"tunnel :: tunnel_status", Refused, not_available_remotely, "host"},
    {"tunnel :: tunnel_enable", Refused, not_available_remotely, "host"},
    {"tunnel :: tunnel_disable", Refused, not_available_remotely, "host"},

    // bare names
    {"task_timings", Blocking, task_timings_command, "core agent_id task_id"},
    {"timings_summary", Blocking, timings_summary_command, "core agent_id limit"},
    {"set_agent_dirs", Blocking, agent::set_agent_dirs_command, "core agent_id dirs"},
    {"set_agent_cache_ttl", Blocking, agent::set_agent_cache_ttl_command, "core id cache_ttl"},
    {"list_usage_holds", Blocking, agent::list_usage_holds_command, "core"},
    {"answer_usage_hold", Blocking, agent::answer_usage_hold_command, "core task_id choice remember"},
    {"list_agents", Blocking, agent::list_agents_command, "core"},
    {"create_agent", Blocking, agent::create_agent_command,
     "core name provider model workspace access persona collab backup_models effort fast_mode"},
    {"update_agent", Blocking, agent::update_agent_command,
     "core id name model access persona collab reset_session title description pinned hidden "
     "section_id avatar_seed backup_models provider effort fast_mode notify plan_first"},
    {"list_messages", Blocking, list_messages_command, "core agent_id before limit thread_id"},
    {"list_tasks", Blocking, list_tasks_command, "core agent_id thread_id before limit"},
    {"cancel_task", Blocking, cancel_task_command, "core agent_id thread_id"},
    {"cancel_queued", Blocking, agent::cancel_queued_command, "core task_id"},
    {"list_routines", Blocking, workflows::list_routines_command, "core agent_id"},
    {"create_routine", Blocking, workflows::create_routine_command,
     "core agent_id prompt every_minutes schedule name limit_policy missed_policy quiet"},
    {"set_routine_enabled", Blocking, workflows::set_routine_enabled_command, "core id enabled"},
    {"delete_routine", Blocking, workflows::delete_routine_command, "core id"},
    {"get_settings", Blocking, get_settings_command, "core"},
    {"set_settings", Blocking, set_settings_command,
     "core browser browser_path telemetry_off notifications notify_preview memory_limit "
     "keep_awake memory_review trace cache_ttl default_provider default_model default_effort "
     "timezone mute_until coding_worktrees_dir coding_editor coding_keep_when "
     "coding_cleanup_after_days voice_engine voice_model voice_language voice_endpoint_url "
     "voice_endpoint_model assistant_agent_id assistant_wake assistant_hotkey "
     "assistant_stop_hotkey assistant_speak assistant_speak_typed assistant_notch "
     "assistant_voice assistant_speak_rate assistant_listen_mode assistant_idle_unload_s "
     "assistant_lean assistant_effort assistant_ack assistant_follow_s "
     "assistant_speak_progress auto_new_chat goal_verifier_model goal_default_cost_usd "
     "goal_default_max_turns goal_default_wall_minutes goal_on_message auto_continue "
     "auto_continue_max"},
    {"list_sections", Blocking, memory::list_sections_command, "core"},
    {"create_section", Blocking, memory::create_section_command, "core name"},
    {"rename_section", Blocking, memory::rename_section_command, "core id name"},
    {"delete_section", Blocking, memory::delete_section_command, "core id"},
    {"set_section_collapsed", Blocking, memory::set_section_collapsed_command, "core id collapsed"},
    {"reorder_sections", Blocking, memory::reorder_sections_command, "core ids"},
    {"reorder_agents", Blocking, memory::reorder_agents_command, "core ids"},
    {"list_memories", Blocking, memory::list_memories_command, "core agent_id"},
    {"add_memory", Blocking, memory::add_memory_command, "core agent_id text inclusion"},
    {"update_memory", Blocking, memory::update_memory_command, "core id text inclusion"},
    {"delete_memory", Blocking, memory::delete_memory_command, "core id"},
    {"react_message", Blocking, react_message_command, "core message_id emoji"},
    {"reorder_queued", Blocking, agent::reorder_queued_command, "core task_id before_task_id"},
    {"update_queued", Blocking, update_queued_command, "core task_id content"},
    {"usage_stats", Blocking, usage_stats_command, "core days"},
    {"compact_agent", Blocking, compact_agent_command, "core id"},
    {"notify", Blocking, notify_command, "core title body agent_id kind"},
    {"delete_attachment", Blocking, delete_attachment_command, "core id"},
    {"create_thread", Blocking, create_thread_command, "core agent_id title"},
    {"list_threads", Blocking, list_threads_command, "core agent_id include_archived"},
    {"rename_thread", Blocking, rename_thread_command, "core id title"},
    {"archive_thread", Blocking, archive_thread_command, "core id archived"},
    {"delete_thread", Blocking, delete_thread_command, "core id"},
    {"update_routine", Blocking, workflows::update_routine_command, "core id prompt name schedule limit_policy missed_policy quiet"},
    {"run_routine_now", Blocking, workflows::run_routine_now_command, "core id payload"},
    {"list_all_routines", Blocking, workflows::list_all_routines_command, "core"},
    {"upcoming_runs", Blocking, workflows::upcoming_runs_command, "core days"},
    {"save_custom_provider", Blocking, provider_admin::save_custom_provider_command, "core id label kind command args env base_url model"},
    {"list_custom_providers", Blocking, provider_admin::list_custom_providers_command, "core"},
    {"delete_custom_provider", Blocking, provider_admin::delete_custom_provider_command, "core id"},
    {"list_approvals", Blocking, approvals::list_approvals_command, "core agent_id status"},
    {"answer_approval", Blocking, approvals::answer_approval_command, "core id decision answer remember"},
    {"list_approval_rules", Blocking, approvals::list_approval_rules_command, "core agent_id"},
    {"delete_approval_rule", Blocking, approvals::delete_approval_rule_command, "core id"},
    {"create_channel", Blocking, channels::create_channel_command, "core name title instructions member_ids lead_agent_id"},
    {"update_channel", Blocking, channels::update_channel_command, "core id title instructions member_ids lead_agent_id"},
    {"archive_channel", Blocking, channels::archive_channel_command, "core id archived"},
    {"delete_channel", Blocking, channels::delete_channel_command, "core id"},
    {"list_channels", Blocking, channels::list_channels_command, "core include_archived"},
    {"list_channel_messages", Blocking, channels::list_channel_messages_command, "core channel_id before limit"},
    {"post_channel_message", Blocking, channels::post_channel_message_command, "core channel_id content"},
    {"list_channel_tasks", Blocking, channels::list_channel_tasks_command, "core channel_id"},
    {"stop_channel_task", Blocking, channels::stop_channel_task_command, "core id"},
    {"resume_channel_task", Blocking, channels::resume_channel_task_command, "core id"},
    {"reassign_channel_task", Blocking, channels::reassign_channel_task_command, "core id agent_id"},
    {"list_mcp_servers", Blocking, mcp::list_mcp_servers_command, "core"},
    {"save_mcp_server", Blocking, mcp::save_mcp_server_command,
     "core id name kind command args env url headers tools enabled_by_default tool_modes"},
    {"delete_mcp_server", Blocking, mcp::delete_mcp_server_command, "core id"},
    {"set_agent_mcp", Blocking, mcp::set_agent_mcp_command, "core agent_id server_ids"},
    {"list_mcp_catalog", Blocking, mcp::list_mcp_catalog_command, ""},
    {"delete_skill", Blocking, memory::delete_skill_command, "core name"},
    {"list_skill_sources", Blocking, memory::list_skill_sources_command, "core"},
    {"add_skill_source", Blocking, memory::add_skill_source_command, "core url label"},
    {"remove_skill_source", Blocking, memory::remove_skill_source_command, "core id"},
    {"list_agent_templates", Blocking, agent::list_agent_templates_command, ""},
    {"schedule_followup", Blocking, workflows::schedule_followup_command, "core agent_id minutes at note"},
    {"list_followups", Blocking, workflows::list_followups_command, "core agent_id"},
    {"vault_list", Blocking, vault::vault_list_command, "core"},
    {"composio_status", Blocking, vault::composio_status_command, "core"},
    {"composio_set_enabled", Blocking, vault::composio_set_enabled_command, "core enabled"},
    {"composio_agent", Blocking, vault::composio_agent_command, "core agent_id"},
    {"set_agent_vault", Blocking, vault::set_agent_vault_command, "core agent_id names"},
    {"set_agent_github", Blocking, vault::set_agent_github_command, "core agent_id enabled"},
    {"get_telegram", Blocking, telegram::get_telegram_command, "core"},
    {"remove_telegram_chat", Blocking, telegram::remove_telegram_chat_command, "core id"},
    {"list_waits", Blocking, workflows::list_waits_command, "core agent_id"},
    {"cancel_wait", Blocking, workflows::cancel_wait_command, "core id"},
    {"list_workflows", Blocking, workflows::list_workflows_command, "core"},
    {"save_workflow", Blocking, workflows::save_workflow_command, "core id name enabled nodes edges"},
    {"delete_workflow", Blocking, workflows::delete_workflow_command, "core id"},
    {"run_workflow", Blocking, workflows::run_workflow_command, "core id input"},
    {"list_workflow_runs", Blocking, workflows::list_workflow_runs_command, "core workflow_id limit"},
    {"get_workflow_run", Blocking, workflows::get_workflow_run_command, "core id"},
    {"cancel_workflow_run", Blocking, workflows::cancel_workflow_run_command, "core id"},
    {"get_automation", Blocking, automation::get_automation_command, "core"},
    {"set_automation_agent", Blocking, automation::set_automation_agent_command, "core agent_id enabled"},
    {"list_webhooks", Blocking, automation::list_webhooks_command, "core"},
    {"create_webhook", Blocking, automation::create_webhook_command, "core name target secret"},
    {"delete_webhook", Blocking, automation::delete_webhook_command, "core id"},
    {"get_platform", Blocking, xfer::get_platform_command, "core"},
    {"set_platform", Blocking, xfer::set_platform_command, "core start_at_login keep_awake close_to_tray"},
    {"list_browser_profiles", Blocking, computer::list_browser_profiles_command, "core"},
    {"create_browser_profile", Blocking, computer::create_browser_profile_command, "core name"},
    {"delete_browser_profile", Blocking, computer::delete_browser_profile_command, "core name"},
    {"set_agent_browser_profile", Blocking, computer::set_agent_browser_profile_command, "core agent_id name"},
    {"clear_trace", Blocking, clear_trace_command, "core"},
    {"list_models", InPlace, provider_admin::list_models_command, "core provider refresh"},
    {"delete_agent", InPlace, delete_agent_command, "core id"},
    {"send_message", InPlace, send_message_command, "core agent_id content attachment_ids thread_id reply_to"},
    {"steer_message", InPlace, steer_message_command, "core agent_id content thread_id"},
    {"file_diff", InPlace, coding_git::file_diff_command, "core agent_id path thread_id"},
    {"list_claude_sessions", InPlace, agent::list_claude_sessions_command, "core"},
    {"import_claude_session", InPlace, agent::import_claude_session_command, "core session_id name"},
    {"tool_status", InPlace, provider_admin::tool_status_command, "core"},
    {"search", InPlace, search_command, "core query scope limit"},
    {"export_diagnostics", InPlace, export_diagnostics_command, "core"},
    {"stage_attachment", InPlace, stage_attachment_command, "core agent_id name mime data_base64"},
    {"get_attachment", InPlace, get_attachment_command, "core id agent_id"},
    {"list_providers", InPlace, provider_admin::list_providers_command, "core"},
    {"detect_local_models", InPlace, provider_admin::detect_local_models_command, "core"},
    {"probe_mcp_server", InPlace, mcp::probe_mcp_server_command, "core id"},
    {"list_skills", InPlace, memory::list_skills_command, "core agent_id"},
    {"import_skill", InPlace, memory::import_skill_command, "core path"},
    {"set_agent_skills", InPlace, memory::set_agent_skills_command, "core agent_id names"},
    {"browse_skill_source", InPlace, memory::browse_skill_source_command, "core id"},
    {"install_source_skill", InPlace, memory::install_source_skill_command, "core source_id path"},
    {"vault_status", InPlace, vault::vault_status_command, "core"},
    {"vault_set", InPlace, vault::vault_set_command, "core name value note"},
    {"vault_delete", InPlace, vault::vault_delete_command, "core name"},
    {"composio_save_key", InPlace, vault::composio_save_key_command, "core key"},
    {"composio_forget_key", InPlace, vault::composio_forget_key_command, "core"},
    {"composio_toolkits", InPlace, vault::composio_toolkits_command, "core search refresh"},
    {"composio_tools", InPlace, vault::composio_tools_command, "core toolkit refresh"},
    {"composio_connections", InPlace, vault::composio_connections_command, "core"},
    {"composio_connect", InPlace, vault::composio_connect_command, "core toolkit"},
    {"composio_connection", InPlace, vault::composio_connection_command, "core connection_id"},
    {"composio_disconnect", InPlace, vault::composio_disconnect_command, "core connection_id"},
    {"set_agent_composio", InPlace, vault::set_agent_composio_command, "core agent_id tools allow_reads"},
    {"bridge_status", InPlace, vault::bridge_status_command, "core provider"},
    {"bridge_search", InPlace, vault::bridge_search_command, "core provider query"},
    {"bridge_import", InPlace, vault::bridge_import_command, "core provider item_id name"},
    {"github_status", InPlace, vault::github_status_command, "core"},
    {"set_telegram", InPlace, telegram::set_telegram_command, "core enabled token agent_id rotate_pairing"},
    {"set_automation", InPlace, automation::set_automation_command, "server enabled rotate_token"},
    {"export_data", InPlace, xfer::export_data_command, "core path"},
    {"import_data", InPlace, xfer::import_data_command, "core path"},
    {"import_preview", InPlace, xfer::import_preview_command, "core source path"},
    {"import_apply", InPlace, agent::import_apply_command, "core source path names"},
    {"import_browser_cookies", InPlace, computer::import_browser_cookies_command, "core name cookie_jar"},
    {"read_trace", InPlace, read_trace_command, "core limit"},
    {"confirm_quit", Refused, not_available_remotely, "app core force"},
    {"selftest_report", Refused, not_available_remotely, "app report"},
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

}  // namespace pellakin::dispatch
