#pragma once
// The engine's whole event vocabulary. Every event leaves through emit_event_json (or one of the
// few emitters that skip hooks which ignore their name) under one of these names.
#include <string_view>

namespace pellakin::core::events {

inline constexpr std::string_view agent = "agent://agent";
inline constexpr std::string_view approval = "agent://approval";
inline constexpr std::string_view channel = "agent://channel";
inline constexpr std::string_view channel_message = "agent://channel_message";
inline constexpr std::string_view channel_task = "agent://channel_task";
inline constexpr std::string_view composio_connection = "agent://composio-connection";
inline constexpr std::string_view delta = "agent://delta";
inline constexpr std::string_view followup = "agent://followup";
inline constexpr std::string_view goal = "agent://goal";
inline constexpr std::string_view goal_event = "agent://goal_event";
inline constexpr std::string_view history_deleted = "agent://history_deleted";
inline constexpr std::string_view message = "agent://message";
inline constexpr std::string_view message_deleted = "agent://message_deleted";
inline constexpr std::string_view routine = "agent://routine";
inline constexpr std::string_view side_answer = "agent://side_answer";
inline constexpr std::string_view subagent = "agent://subagent";
inline constexpr std::string_view task = "agent://task";
inline constexpr std::string_view telegram = "agent://telegram";
inline constexpr std::string_view thread = "agent://thread";
inline constexpr std::string_view todos = "agent://todos";
inline constexpr std::string_view usage_hold = "agent://usage_hold";
inline constexpr std::string_view vault = "agent://vault";
inline constexpr std::string_view wait = "agent://wait";
inline constexpr std::string_view workflow = "agent://workflow";
inline constexpr std::string_view workflow_run = "agent://workflow_run";
inline constexpr std::string_view assistant_notch = "assistant://notch";
inline constexpr std::string_view assistant_state = "assistant://state";
inline constexpr std::string_view assistant_thinking = "assistant://thinking";
inline constexpr std::string_view coding_status = "coding://status";
inline constexpr std::string_view computer_active = "computer://active";
inline constexpr std::string_view computer_cursor = "computer://cursor";
inline constexpr std::string_view ports_changed = "ports://changed";
inline constexpr std::string_view script_output = "script://output";
inline constexpr std::string_view script_exit = "script://exit";
inline constexpr std::string_view terminal_output = "terminal://output";
inline constexpr std::string_view terminal_exit = "terminal://exit";
inline constexpr std::string_view thread_workspace = "thread://workspace";
inline constexpr std::string_view voice_download = "voice://download";

// Every name above, in the order of the table they come from.
inline constexpr std::string_view all[] = {
    agent, approval, channel, channel_message, channel_task, composio_connection, delta, followup, goal,
    goal_event, history_deleted, message, message_deleted, routine, side_answer, subagent, task, telegram,
    thread, todos, usage_hold, vault, wait, workflow, workflow_run, assistant_notch, assistant_state,
    assistant_thinking, coding_status, computer_active, computer_cursor, ports_changed, script_output,
    script_exit, terminal_output, terminal_exit, thread_workspace, voice_download,
};

}  // namespace pellakin::core::events
