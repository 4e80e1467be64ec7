#pragma once
// The application's own native commands: each name with its kind, the shared states it needs
// and its arguments in the order they are read.
#include <span>
#include <string_view>
#include <vector>

namespace pellakin::desktop {

enum class CommandKind {
  hub,    // answered inside the hub, on the calling thread
  sync,   // its own handler, run on the calling thread before the hub returns
  async,  // started as a task; replies when it ends
};

// The managed states a command reads, fetched by type (the calling window is always there).
enum class SharedState { app, voice, video, voice_clone, capture, supervisor, window };
std::string_view state_name(SharedState state);

enum class ArgType {
  text,
  optional_text,
  boolean,
  whole,     // a non-negative integer that fits in 32 bits
  texts,     // array of strings
  object,
  progress,  // a channel handle the page made
  owned,     // form read by the command's own body
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::vector<SharedState> states;
  std::vector<ArgSpec> args;
};

// All 92, in table order.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive match of the whole name; nothing for any other name.
const CommandSpec* find_command(std::string_view name);

}  // namespace pellakin::desktop
