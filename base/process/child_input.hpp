#pragma once
// Writing a child's input pipe from a thread of its own.
#include <string_view>

#include "base/fs/fd.hpp"

namespace pellakin::process {

// Writes all of `data` and closes the pipe; blocks. A child that stops reading ends the write
// quietly: SIGPIPE is blocked on this thread and a pending one taken back.
void write_child_input(UniqueFd fd, std::string_view data);

}  // namespace pellakin::process
