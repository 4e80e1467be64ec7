#include "engine/src/dispatch/dispatcher.hpp"

#include <fmt/core.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "engine/src/dispatch/table.hpp"

namespace pellakin::dispatch {

rt::Task<CommandReply> call_command(CommandContext ctx, std::string name, Json args) {
  const CommandEntry* entry = find_command(name);
  if (!entry) co_return failf("Unknown command {}", name);
  auto task = run_command(*entry, std::move(ctx), std::move(args));
  co_return co_await std::move(task);
}

rt::Task<CommandReply> run_command(const CommandEntry& entry, CommandContext ctx, Json args) {
  if (entry.kind == CommandKind::Refused) co_return fail(std::string(kNotAvailableRemotely));
  const Handler handler = entry.handler;
  switch (handler.form()) {
    case Handler::Form::refused: co_return fail(std::string(kNotAvailableRemotely));
    case Handler::Form::not_built: co_return fail(std::string(kNotAvailableYet));
    case Handler::Form::blocking: {
      Result<BlockingJob> job = fail("");
      try {
        job = handler.blocking()(ctx, args);
      } catch (...) {
        job = fail("command failed: " + rt::describe_exception(std::current_exception()));
      }
      // The arguments are read; the body holds what it needs.
      args = Json();
      if (!job) co_return std::unexpected(std::move(job.error()));
      auto task = rt::run_blocking(std::move(*job));
      co_return co_await std::move(task);
    }
    case Handler::Form::in_place: {
      std::string failure;
      try {
        auto task = handler.in_place()(std::move(ctx), std::move(args));
        co_return co_await std::move(task);
      } catch (...) {
        failure = "command failed: " + rt::describe_exception(std::current_exception());
      }
      co_return fail(std::move(failure));
    }
  }
  co_return fail(std::string(kNotAvailableYet));
}

}  // namespace pellakin::dispatch
