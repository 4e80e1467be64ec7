#pragma once
// The owner's commands of the decision assist: status, options, key and a trial question.
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::computer {

Result<dispatch::BlockingJob> decisions_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

struct DecisionsSetOptionsRequest {
  std::optional<std::string> model;
  std::optional<bool> send_screenshots;
};
inline constexpr auto decisions_set_options_args = dispatch::arg_fields<DecisionsSetOptionsRequest>({
    dispatch::arg<&DecisionsSetOptionsRequest::model>("model"),
    dispatch::arg<&DecisionsSetOptionsRequest::send_screenshots>("send_screenshots"),
});
Result<dispatch::BlockingJob> decisions_set_options_command(const dispatch::CommandContext& ctx,
                                                            DecisionsSetOptionsRequest r);

Result<dispatch::BlockingJob> decisions_set_key_command(const dispatch::CommandContext& ctx, dispatch::TextRequest r);
Result<dispatch::BlockingJob> decisions_clear_key_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
rt::Task<dispatch::CommandReply> decisions_test_command(dispatch::CommandContext ctx, dispatch::Args);

}  // namespace pellakin::computer
