#pragma once
// The shape of one engine command: what a handler gets, what it answers, and one row of the
// command table. The table itself is dispatch/table.hpp; running a row is dispatch/dispatcher.hpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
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

// A blocking row reads its arguments first and hands back the job that the blocking pool runs;
// the job turns the body's typed result into the reply there as well.
using BlockingJob = std::move_only_function<CommandReply()>;

// The arguments a row declares, read and checked by the dispatcher before its handler runs.
class Args;
using DeclaredBlockingHandler = Result<BlockingJob> (*)(const CommandContext& ctx, const Args& args);
// An in-place row is itself the command's asynchronous task. Creating the task does no work.
using DeclaredInPlaceHandler = rt::Task<CommandReply> (*)(CommandContext ctx, Args args);

struct ArgSpec;
// A list of declared arguments that lives beside its reader (a field list), for a row to name.
using ArgsOf = std::span<const ArgSpec> (*)();

// The handler a row names: a blocking or in-place function, or the shared refusal. Its form is
// the command's kind. A handler that fills a request record from a field list carries the list's
// declarations (`args_of`): they are its row's arguments (dispatch_args/arg_fields.hpp, `filled`).
class Handler {
 public:
  enum class Form { blocking, in_place, refused };

  constexpr Handler(DeclaredBlockingHandler f, ArgsOf args_of = nullptr)
      : form_(Form::blocking), declared_blocking_(f), args_of_(args_of) {}
  constexpr Handler(DeclaredInPlaceHandler f, ArgsOf args_of = nullptr)
      : form_(Form::in_place), declared_in_place_(f), args_of_(args_of) {}
  static constexpr Handler refusal() { return Handler(Form::refused); }

  constexpr Form form() const { return form_; }
  constexpr DeclaredBlockingHandler declared_blocking() const { return declared_blocking_; }
  constexpr DeclaredInPlaceHandler declared_in_place() const { return declared_in_place_; }
  constexpr ArgsOf args_of() const { return args_of_; }

 private:
  constexpr explicit Handler(Form form) : form_(form) {}
  Form form_;
  DeclaredBlockingHandler declared_blocking_ = nullptr;
  DeclaredInPlaceHandler declared_in_place_ = nullptr;
  ArgsOf args_of_ = nullptr;
};

// What an argument's value must be. `value` is any JSON value, read by the body itself (records).
enum class ArgType : std::uint8_t { text, i64, i32, u64, f64, flag, texts, i64s, text_map, value };
// A required argument must be present (null counts as present, and is then refused by its type);
// an optional one may be missing or null.
enum class ArgNeed : std::uint8_t { required, optional };

// Where a text goes besides the store. A `system` text becomes a file name, a program, a
// program's argument or environment, or a header: C interfaces and exec end it at a NUL, so the
// part checked and shown would not be the part used, and a NUL is refused. An `argument` text
// becomes one whole program argument (or environment value) as well, which the kernel bounds.
// A `stored` text (a message, a title) keeps a NUL whole. For text and texts arguments (each
// text of the list), and text maps (each entry "KEY=value" as a whole, as an environment holds it).
enum class TextUse : std::uint8_t { stored, system, argument };

// One declared argument: its name as the table spells it (snake_case; the caller's key is
// arg_key_name of it), its type, what a text becomes and whether it is required.
// A `value` argument may name the record reader that checks it in its turn (the body reads
// the record again with Args::record).
struct ArgSpec {
  std::string_view name;
  ArgType type;
  ArgNeed need = ArgNeed::required;
  Status (*reads_as)(const Json&) = nullptr;
  TextUse use = TextUse::stored;

  constexpr ArgSpec(std::string_view name, ArgType type, ArgNeed need = ArgNeed::required,
                    Status (*reads_as)(const Json&) = nullptr)
      : name(name), type(type), need(need), reads_as(reads_as) {}
  constexpr ArgSpec(std::string_view name, ArgType type, TextUse use, ArgNeed need = ArgNeed::required)
      : name(name), type(type), need(need), use(use) {}
};

// The check of a record reader, for ArgSpec::reads_as.
template <auto Read>
Status checks_as(const Json& v) {
  auto r = Read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The type's word in listings ("text", "i64", ...).
std::string_view arg_type_name(ArgType type);

// The shared body of every refused row.
inline constexpr Handler not_available_remotely = Handler::refusal();

// Who besides the owner may call a command, and whether its body is brief. Bits of one set.
enum class RowFlag : std::uint8_t {
  owner = 0,                 // the owner only
  device = 1 << 0,           // a paired device as well
  device_on_serve = 1 << 1,  // a paired device, on the serve host only (provider sign-in)
  brief = 1 << 2,            // a blocking body that is only a short read of the database (no
                             // files, no children, no waits): fit to run on the thread that read the call
  kept = 1 << 3,             // brief, with no arguments and a reply that follows from the database alone:
                             // a listener may keep the reply until the next commit
};
constexpr RowFlag operator|(RowFlag a, RowFlag b) {
  return static_cast<RowFlag>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has_flag(RowFlag set, RowFlag flag) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(flag)) != 0;
}

struct CommandEntry {
  // The name callers send ("clear_trace"); the table's rows are grouped by comments, not by
  // their names (a row a test builds may still put a group before it, joined by " :: ").
  std::string_view name;
  Handler handler;
  RowFlag flags;
  // The arguments in the order they are checked; the first that fails is the answer.
  std::initializer_list<ArgSpec> args;
  // Or, for a row whose arguments another table declares (the settings rows), that list. A
  // handler filled from a field list brings its own (Handler::args_of), and the row names none.
  ArgsOf args_of = nullptr;

  constexpr Handler::Form kind() const { return handler.form(); }
  constexpr bool has(RowFlag flag) const { return has_flag(flags, flag); }

  std::span<const ArgSpec> declared() const {
    if (handler.args_of()) return handler.args_of()();
    return args_of ? args_of() : std::span<const ArgSpec>(args.begin(), args.size());
  }
};

inline constexpr std::string_view kNotAvailableRemotely = "Not available remotely";

}  // namespace pellakin::dispatch
