#pragma once
// A stop asked for before `serve` has anything to stop: from the entry's first step until the
// serve stop watch takes SIGINT/SIGTERM over.

namespace pellakin::serve {

// Blocks SIGINT/SIGTERM, so that one sent while the engine starts (its restart with the
// allocator setting included: the mask and a pending signal outlive exec) waits for the watch.
void hold_early_stop();
// Unblocks them with their default action, for the words that start no engine.
void release_early_stop();

// Takes SIGINT/SIGTERM (a held one is delivered now): the first writes "stopping…" and is kept for
// the watch, a second one ends the process with code 130.
void watch_early_stop();
bool early_stop_asked();

}  // namespace pellakin::serve
