#include "engine/src/dispatch/dispatcher.hpp"

#include <fmt/core.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "base/text/quoted_value.hpp"
#include "engine/src/dispatch/table.hpp"

namespace pellakin::dispatch {

// A handler that throws is an error reply.
Result<BlockingJob> blocking_job(const CommandEntry& entry, const CommandContext& ctx, const Json& args) {
  try {
    const Handler& handler = entry.handler;
    auto read = Args::borrow(compiled_args(entry), args);
    if (!read) return std::unexpected(std::move(read.error()));
    return handler.declared_blocking()(ctx, *read);
  } catch (...) {
    return fail("command failed: " + rt::describe_exception(std::current_exception()));
  }
}

rt::Task<CommandReply> call_command(CommandContext ctx, std::string name, Json args) {
  const CommandEntry* entry = find_command(name);
  if (!entry) co_return failf("Unknown command {}", text::quoted_value(name));
  auto task = run_command(*entry, std::move(ctx), std::move(args));
  co_return co_await std::move(task);
}

rt::Task<CommandReply> run_command(const CommandEntry& entry, CommandContext ctx, Json args) {
  const Handler handler = entry.handler;
  switch (handler.form()) {
    case Handler::Form::refused: co_return fail(std::string(kNotAvailableRemotely));
    case Handler::Form::blocking: {
      Result<BlockingJob> job = blocking_job(entry, ctx, args);
      // The arguments are read; the body holds what it needs.
      args = Json();
      if (!job) co_return std::unexpected(std::move(job.error()));
      auto task = rt::run_blocking(std::move(*job));
      co_return co_await std::move(task);
    }
    case Handler::Form::in_place: {
      std::string failure;
      try {
        auto read = Args::own(compiled_args(entry), std::move(args));
        if (!read) co_return std::unexpected(std::move(read.error()));
        auto task = handler.declared_in_place()(std::move(ctx), std::move(*read));
        co_return co_await std::move(task);
      } catch (...) {
        failure = "command failed: " + rt::describe_exception(std::current_exception());
      }
      co_return fail(std::move(failure));
    }
  }
  co_return fail(std::string(kNotAvailableRemotely));  // every form is answered above
}

std::optional<CommandReply> call_command_here(const CommandContext& ctx, std::string_view name, Json& args) {
  const CommandEntry* entry = find_command(name);
  if (!entry) return failf("Unknown command {}", text::quoted_value(name));
  const Handler handler = entry->handler;
  switch (handler.form()) {
    case Handler::Form::refused: return fail(std::string(kNotAvailableRemotely));
    case Handler::Form::in_place: return std::nullopt;
    case Handler::Form::blocking: {
      Result<BlockingJob> job = blocking_job(*entry, ctx, args);
      args = Json();
      if (!job) return std::unexpected(std::move(job.error()));
      try {
        return (*job)();
      } catch (...) {
        return fail("blocking task failed: " + rt::describe_exception(std::current_exception()));
      }
    }
  }
  return fail(std::string(kNotAvailableRemotely));  // every form is answered above
}

bool runs_briefly(std::string_view name) {
  const CommandEntry* entry = find_command(name);
  return entry && entry->has(RowFlag::brief) && entry->kind() == Handler::Form::blocking;
}

}  // namespace pellakin::dispatch
