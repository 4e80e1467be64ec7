#pragma once
// The one handler of the application's own commands: finds the command by name, reads its shared
// states and arguments by the fixed rules of the command table, runs its body the way its kind
// says and sends exactly one reply. Bodies are registered by their owners at start.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/runtime.hpp"
#include "desktop/src/commands/table.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// Progress messages of a running command to the channel its page passed (from any thread).
class ProgressChannel {
 public:
  ProgressChannel(Shell& shell, std::string window, uint64_t id) : shell_(&shell), window_(std::move(window)), id_(id) {}
  void send(Json message) const;

 private:
  Shell* shell_;
  std::string window_;
  uint64_t id_;
};

// A call whose states and arguments have been read: the typed getters only see what the hub
// has checked against the command's table entry.
class CommandInputs {
 public:
  CommandInputs(Shell& shell, std::string window, Json args)
      : shell_(&shell), window_(std::move(window)), args_(std::move(args)) {}

  Shell& shell() const { return *shell_; }
  const std::string& window() const { return window_; }
  const Json& args() const { return args_; }

  std::string text(const char* key) const;
  std::optional<std::string> optional_text(const char* key) const;
  bool flag(const char* key) const;
  uint32_t whole(const char* key) const;
  std::vector<std::string> texts(const char* key) const;
  ProgressChannel progress(const char* key) const;
  // The raw value (an object, or a form the body reads itself); null when absent.
  const Json& value(const char* key) const;

  template <class T>
  std::shared_ptr<T> state() const {
    return shell_->managed().get<T>();
  }

 private:
  Shell* shell_;
  std::string window_;
  Json args_;
};

using SyncBody = std::function<Result<Json>(const CommandInputs&)>;
using AsyncBody = std::function<rt::Task<Result<Json>>(CommandInputs)>;

class CommandHub {
 public:
  // A body for a name of the command table (anything else is a programming error and throws).
  // The kind in the table decides where it runs: a plain body of an async command runs on the
  // blocking pool.
  void add(std::string_view name, SyncBody body);
  void add_async(std::string_view name, AsyncBody body);

  // False, unanswered, for a name outside the table. Else the call is answered by its command,
  // now (hub and sync) or when its task ends (async); a command whose body has not landed
  // answers "{name} is not available yet.".
  bool dispatch(Shell& shell, InvokeCall call) const;

 private:
  struct Body {
    SyncBody sync;
    AsyncBody async;
  };
  std::map<std::string_view, Body> bodies_;
};

// The hub's refusals of a call before its work begins: a state never registered, a missing key,
// a value of the wrong type, arguments that are not an object. Empty when all can be read.
std::optional<std::string> read_command_inputs(Shell& shell, const CommandSpec& spec, const Json& args);

}  // namespace pellakin::desktop
