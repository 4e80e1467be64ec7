#pragma once
// Each of the engine's own tools' arguments, declared once as the command rows declare theirs,
// and their check before a tool runs. The checks and their texts are the commands' own
// (dispatch::Args): a tool answers a wrong value as the command does.
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/mcp/tool_calls.hpp"

namespace pellakin::mcp {

// A tool's declared arguments (keys as the tool's schema spells them), or nullptr for a name
// that is no tool of the bridge's and for the computer tools, whose arguments the computer
// module checks. A tool offered only under an option is declared all the same.
const dispatch::CompiledArgs* tool_args(std::string_view tool);

// The `arguments` of a `tools/call` (its `params`) checked against the named tool's
// declarations: a missing required argument, a value of the wrong type, or `arguments` that is
// there but not an object is the error, which names the argument. A call of no known tool passes
// (it is answered "unknown tool" when it is routed).
Status check_tool_arguments(const Json& params);

// The named tool's `arguments` as the engine receives them in its request (other members are
// passed over): the same checks and words as above, for a request that did not come through the
// bridge's own check.
Status check_tool_request(std::string_view tool, const Json& request);

// The declared arguments of `params`' tool read from its `arguments`, or the check's error.
Result<dispatch::Args> read_tool_arguments(const Json& params);

}  // namespace pellakin::mcp
