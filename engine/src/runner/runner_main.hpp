#pragma once
// `pellakin runner`: the engine as the desktop app's child, from its options to its exit code.
#include <string>
#include <vector>

namespace pellakin::runner {

// 0 stopped, 1 the data or the engine could not be opened or ended unexpectedly, 2 a usage or
// config error, 3 another engine holds the data folder, 4 the service refused the runner.
int runner_main(const std::vector<std::string>& args);

}  // namespace pellakin::runner
