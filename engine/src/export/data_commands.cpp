#include "engine/src/export/data_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/export/export_archive.hpp"
#include "engine/src/export/import_data.hpp"
#include "engine/src/export/import_preview.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::xfer {

rt::Task<dispatch::CommandReply> export_data_command(dispatch::CommandContext ctx, dispatch::PathRequest r) {
  auto job = rt::run_blocking([core = ctx.core, path = std::move(r.path)]() -> dispatch::CommandReply {
    auto summary = write_export_archive(*core, path);
    if (!summary) return std::unexpected(summary.error());
    return dispatch::take_record_reply(export_reply_json(*summary));
  });
  co_return co_await std::move(job);
}

rt::Task<dispatch::CommandReply> import_data_command(dispatch::CommandContext ctx, dispatch::PathRequest r) {
  auto job = rt::run_blocking([core = ctx.core, path = std::move(r.path)]() -> dispatch::CommandReply {
    if (auto done = import_data_body(*core, path); !done) return std::unexpected(done.error());
    return dispatch::take_record_reply(import_reply_json());
  });
  co_return co_await std::move(job);
}

rt::Task<dispatch::CommandReply> import_preview_command(dispatch::CommandContext ctx, ImportPreviewRequest r) {
  auto job = rt::run_blocking(
      [core = ctx.core, source = std::move(r.source), path = std::move(r.path)]() -> dispatch::CommandReply {
        return dispatch::take_record_reply(import_preview_body(core, source, path));
      });
  co_return co_await std::move(job);
}

}  // namespace pellakin::xfer
