#pragma once
// `pellakin call NAME [ARGS_JSON | -] [--data-dir PATH]` and `pellakin call --list`: one command
// of the table, called over owner.sock of a running engine.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::serve {

extern const std::string_view call_usage;

// The command names in table order, one a line; those paired devices may also call are marked.
std::string call_list_text();

// The whole word: 0 after the result on standard output, 1 after an error on standard error,
// 2 for a wrong command line (nothing is sent then).
int call_command_word(const std::vector<std::string>& args);

// Whether an engine answers on the folder's owner.sock now: a connection taken, then closed.
bool engine_answers(const std::filesystem::path& data_dir);

}  // namespace pellakin::serve
