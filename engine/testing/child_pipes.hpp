#pragma once
// Reading a started engine's standard output and error from a test, without threads: what each
// pipe has is appended to its text, and a pipe at its end is closed.
#include <chrono>
#include <optional>
#include <string>

#include "base/process/process.hpp"

namespace pellakin::testing {

// Waits up to `wait` for either pipe, then reads what is there.
void drain_child_pipes(process::Child& child, std::string& out, std::string& err, std::chrono::milliseconds wait);

// Reads both pipes until the child has ended and they are closed: its exit code (128 + signal
// when killed), or nothing when it was still running at the limit or could not be polled. A
// sanitizer's report in its standard error fails the test.
std::optional<int> read_until_exit(process::Child& child, std::string& out, std::string& err,
                                   std::chrono::seconds limit);

}  // namespace pellakin::testing
