#pragma once
// `pellakin decisions-set-key`: the owner stores the decision service's key once, into the
// secret store the engine itself opens for the data folder.
#include <string>
#include <vector>

namespace pellakin::computer {

// `pellakin decisions-set-key [--data-dir PATH]`: the key on standard input; exit code 0, 1 or 2.
int decisions_set_key_cli(const std::vector<std::string>& args);

}  // namespace pellakin::computer
