#pragma once
// The host modes, each given the arguments after its mode word and returning the exit code.
#include <string>
#include <vector>

namespace pellakin::entry {

using Args = std::vector<std::string>;

int mcp_main(const Args& args);
int hook_main(const Args& args);
int serve_main(const Args& args);
int call_main(const Args& args);
int runner_main(const Args& args);
int keymap_main(const Args& args);
int tailscale_command(const Args& args);
int decisions_set_key_main(const Args& args);
int runner_guard_main(const Args& args);

// Points standard error at the null device (the hook must never write there).
void silence_standard_error();

}  // namespace pellakin::entry
