#pragma once
// The data transfer rows of the command table: export_data, import_data and import_preview.
// Each takes its request record, then runs its body as one job on the blocking pool.
#include <optional>
#include <string>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::xfer {

rt::Task<dispatch::CommandReply> export_data_command(dispatch::CommandContext ctx, dispatch::PathRequest r);
rt::Task<dispatch::CommandReply> import_data_command(dispatch::CommandContext ctx, dispatch::PathRequest r);

struct ImportPreviewRequest {
  std::string source;
  std::optional<std::string> path;
};
inline constexpr auto import_preview_args = dispatch::arg_fields<ImportPreviewRequest>({
    dispatch::arg<&ImportPreviewRequest::source>("source"),
    dispatch::arg<&ImportPreviewRequest::path>("path", dispatch::TextUse::system),
});
rt::Task<dispatch::CommandReply> import_preview_command(dispatch::CommandContext ctx, ImportPreviewRequest r);

}  // namespace pellakin::xfer
