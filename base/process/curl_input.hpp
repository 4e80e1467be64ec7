#pragma once
// What a curl run reads: its configuration on standard input (`-K -`, so secrets never show in
// its arguments) and, when it sends one, the request body on a pipe of its own, descriptor 3.
// The body never goes into the configuration: curl 7.88 refuses a configuration line of more
// than about 100 KiB and drops byte 0x7F from a quoted value.
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/fd.hpp"
#include "base/process/process.hpp"

namespace pellakin::process {

struct CurlInput {
  std::string config;               // the options, without a body option
  std::optional<std::string> body;  // sent byte for byte
};

// A value as one quoted `name = "value"` line of a curl configuration: control characters
// dropped, backslashes and double quotes escaped, so a value can never end its line or add an
// option.
std::string escape_curl_config_value(std::string_view value);

// The configuration as curl gets it: with a body, the line that reads it from descriptor 3 comes
// last, so curl has read every other line before it waits for the body.
std::string curl_config_text(const CurlInput& input);

// Standard input becomes a pipe, and descriptor 3 another one when a body goes.
void give_curl_input_pipes(Command& command, const CurlInput& input);

// Writes the configuration and then the body into the child's pipes (taken from it), closing
// each. Blocks until both are written or curl has gone, so it runs beside the reading of curl's
// output (the blocking pool or a thread of its own).
void write_curl_input(UniqueFd config_pipe, UniqueFd body_pipe, const CurlInput& input);

// For process::run and run_async: the same input as their options.
RunOptions curl_run_options(const CurlInput& input);

}  // namespace pellakin::process
