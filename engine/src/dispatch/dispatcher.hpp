#pragma once
// Running one command: by name (the remote dispatcher's entry) or by its table row.
#include <optional>
#include <string_view>

#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

// Looks the name up (find_command) and runs the row; no row: "Unknown command {name}".
rt::Task<CommandReply> call_command(CommandContext ctx, std::string name, Json args);

// Runs one row as its handler's form says. Refused rows answer "Not available remotely" without reading
// the arguments. A blocking body runs on the blocking pool; an in-place body runs in this task.
// A body that throws answers an error reply.
rt::Task<CommandReply> run_command(const CommandEntry& entry, CommandContext ctx, Json args);

// A blocking row's job, its arguments read (the declared ones checked first); the job is not run.
Result<BlockingJob> blocking_job(const CommandEntry& entry, const CommandContext& ctx, const Json& args);

// For a caller that is itself on the blocking pool: the reply of the named row when it needs no
// asynchronous task (a blocking body, run on this thread, a refusal, no row), so
// that a call costs one hand-off. Nothing for an in-place row: `args` is then left untouched for
// call_command.
std::optional<CommandReply> call_command_here(const CommandContext& ctx, std::string_view name, Json& args);

// Whether the named command is a blocking row marked brief (RowFlag::brief): short enough to run
// on the thread that read the call.
bool runs_briefly(std::string_view name);

}  // namespace pellakin::dispatch
