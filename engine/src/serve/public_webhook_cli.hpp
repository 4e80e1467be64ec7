#pragma once
// `pellakin serve webhooks public on|off [--port N]` and `pellakin serve tunnel token`: the
// public webhook listener's switch and port, and the named tunnel's token (read from standard
// input into the secret store the tunnel reads). Both take effect at the next start of serve.
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/serve/host_context.hpp"

namespace pellakin::serve {

extern const std::string_view public_webhook_usage;

// After the data-folder option is taken out; the text to print, or the error (for a wrong
// command line the rt::usage_refusal of the usage text).
Result<std::string> webhooks_command(sqlite::Database& db, const std::vector<std::string>& args);
Result<std::string> tunnel_token_command(sqlite::Database& db, const HostContext& ctx);

// The whole runs of `pellakin serve webhooks ...` and `pellakin serve tunnel token ...` on the
// opened data: the exit status.
int run_webhooks_cli(std::string_view word, OpenedData& data);
int run_tunnel_token_cli(std::string_view word, OpenedData& data);

}  // namespace pellakin::serve
