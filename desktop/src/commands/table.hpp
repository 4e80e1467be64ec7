#pragma once
// The application's own native commands, one row each: the name, its kind, the shared states it
// needs, its arguments in the order they are read, the body that runs it and the windows whose
// pages may call it.
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/src/commands/command_inputs.hpp"

namespace pellakin::desktop {

enum class CommandKind {
  sync,   // answered on the calling thread before the hub returns
  async,  // started as a task; replies when it ends
};

// The managed states a command reads, fetched by type (the calling window is always there).
enum class SharedState {
  app,
  account,
  notifications,
  sign_in,
  projects,
  upload,
  time,
  voice,
  video,
  voice_clone,
  capture,
  supervisor,
  window,
};
std::string_view state_name(SharedState state);

// The windows whose pages call commands; each calls from the origins its window shows.
enum class CallerWindow { main, tray, capture, computer_indicator, deploy_command };
// "main", "tray", "capture", "computer-indicator", "deploy-command".
std::string_view window_label(CallerWindow window);

// An async command's plain body runs on the blocking pool; hub and sync commands take plain
// bodies only.
using CommandBody = std::variant<SyncBody, AsyncBody>;

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::vector<SharedState> states;
  std::vector<ArgSpec> args;
  CommandBody body;
  std::vector<CallerWindow> windows;  // none: no page may call it
};

// All 92, in table order.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive match of the whole name; nothing for any other name.
const CommandSpec* find_command(std::string_view name);

}  // namespace pellakin::desktop
