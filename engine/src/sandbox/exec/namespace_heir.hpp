#pragma once
// The walls' mounts go when the last process in or holding their namespace lets go of it, and an
// overlay's going first syncs the whole file system its upper folder lies on: with the host
// writing elsewhere, tens of milliseconds and at times a second, all before the keeper's end
// reaches the engine, which waits for it. So where the run has layers the keeper is not that last
// process: a small one started outside the namespaces, the heir, is handed the mount namespace
// and lets go of it only once the keeper has ended. It runs nothing and holds nothing else of the
// keeper's (no descriptor of the caller's: the program's output ends with the keeper; no layer's
// lock, which goes with the keeper as before), and is in a process group of its own, which the
// caller's signals to the run's group do not reach.
namespace pellakin::sandbox_exec {

// Starts the heir, which waits for what it is handed; -1 where none could be started (the keeper
// then lets go of the namespace itself, as it ends).
int start_namespace_heir();

// Hands the heir this process's mount namespace and closes the channel. Where that fails the
// heir ends at once, and the keeper lets go itself.
void hand_to_heir(int channel);

}  // namespace pellakin::sandbox_exec
