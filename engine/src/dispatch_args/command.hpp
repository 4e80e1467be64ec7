#pragma once
// The shape of one engine command: what a handler gets, what it answers, and one row of the
// command table. The table itself is dispatch/table.hpp; running a row is dispatch/dispatcher.hpp.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"

// Only the handle: this target sits below the engine state's own module.
namespace pellakin::core {
struct Core;
using CorePtr = std::shared_ptr<Core>;
}  // namespace pellakin::core

namespace pellakin::automation {
struct AutomationServerState;
}

namespace pellakin::dispatch {

// The JSON text of the command's value ("null" for none), or one sentence of error text.
using CommandReply = Result<std::string>;

// What every handler is given. A running command keeps its own copies of the references it
// takes, so the context may go away while commands still run.
struct CommandContext {
  core::CorePtr core;
  std::shared_ptr<automation::AutomationServerState> server;
};

enum class CommandKind { Blocking = 0, InPlace = 1, Refused = 2 };

// A blocking row reads its arguments first and hands back the job that the blocking pool runs;
// the job turns the body's typed result into the reply there as well.
using BlockingJob = std::move_only_function<CommandReply()>;
using BlockingHandler = Result<BlockingJob> (*)(const CommandContext& ctx, const Json& args);
// An in-place row is itself the command's asynchronous task. Creating the task does no work;
// the arguments are read when it is first driven.
using InPlaceHandler = rt::Task<CommandReply> (*)(CommandContext ctx, Json args);

// The handler a row names: a blocking or in-place function, or the shared refusal.
class Handler {
 public:
  enum class Form { blocking, in_place, refused };

  constexpr Handler(BlockingHandler f) : form_(Form::blocking), blocking_(f) {}
  constexpr Handler(InPlaceHandler f) : form_(Form::in_place), in_place_(f) {}
  static constexpr Handler refusal() { return Handler(Form::refused); }

  constexpr Form form() const { return form_; }
  constexpr BlockingHandler blocking() const { return blocking_; }
  constexpr InPlaceHandler in_place() const { return in_place_; }

 private:
  constexpr explicit Handler(Form form) : form_(form) {}
  Form form_;
  BlockingHandler blocking_ = nullptr;
  InPlaceHandler in_place_ = nullptr;
};

// The shared body of every refused row.
inline constexpr Handler not_available_remotely = Handler::refusal();

struct CommandEntry {
  // Bare ("clear_trace") or module path and command joined by " :: ".
  std::string_view name;
  CommandKind kind;
  Handler handler;
  // The handler's parameters in order, separated by single spaces: first the state entries
  // (core, server, app, host), then the argument names in snake_case.
  std::string_view params;

  std::vector<std::string_view> param_names() const;
  // param_names without the leading state entries.
  std::vector<std::string_view> argument_names() const;
};

// The part of a table name after its last "::", trimmed of white space. Every handler names its
// command by it in argument errors.
std::string_view command_base_name(std::string_view name);

inline constexpr std::string_view kNotAvailableRemotely = "Not available remotely";

}  // namespace pellakin::dispatch
