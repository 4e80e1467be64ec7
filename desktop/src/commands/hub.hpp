#pragma once
// The one handler of the application's own commands: finds the command's row by name, reads its
// shared states and arguments by the fixed rules of the command table, runs the row's body the
// way its kind says and sends exactly one reply. Who may call a command is the shell's check,
// made before the hub from the rows' windows.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/src/commands/command_inputs.hpp"
#include "desktop/src/commands/table.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

class CommandHub {
 public:
  // The application's command table.
  CommandHub();
  // Rows that outlive the hub. A row without a body, or with a task body where its kind wants a
  // plain one, is a programming error and throws.
  explicit CommandHub(std::span<const CommandSpec> rows);

  // False, unanswered, for a name outside the table. Else the call is answered by its command,
  // now (sync) or when its task ends (async).
  bool dispatch(Shell& shell, InvokeCall call) const;

 private:
  std::map<std::string_view, const CommandSpec*> rows_;
};

// The hub's refusals of a call before its work begins: a state never registered, a missing key,
// a value of the wrong type, arguments that are not an object. Empty when all can be read.
std::optional<std::string> read_command_inputs(Shell& shell, const CommandSpec& spec, const Json& args);

}  // namespace pellakin::desktop
