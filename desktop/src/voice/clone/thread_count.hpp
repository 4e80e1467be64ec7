#pragma once
// How many threads one voice model session may use.

namespace pellakin::desktop::voice::clone {

// The processors this process may run on, at most 4; 4 when that cannot be read.
unsigned voice_thread_count();

}  // namespace pellakin::desktop::voice::clone
