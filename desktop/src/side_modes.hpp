#pragma once
// The program's entry: one of the side modes (--mcp, then --transcribe, then --video-transcribe,
// wherever the flag stands), or the tray application on the given shell.
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/voice/transcribe_helpers.hpp"

namespace pellakin::desktop {

int run_main(int argc, char** argv, const ShellFactory& make_shell);

// The --transcribe mode: prints one "RESULT " line, answers 0 when a transcript came out.
int run_transcribe(const std::vector<std::string>& args);

// The JSON after "RESULT ": ok, transcript, error.
Json wire_json(const Result<voice::Transcript>& outcome);

// "--rate": unsigned 32-bit decimal, an optional "+", not zero.
std::optional<uint32_t> parse_rate(const std::string& text);

}  // namespace pellakin::desktop
