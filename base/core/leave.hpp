#pragma once
// The end of a program whose runtime threads are detached.

namespace pellakin {

// Ends the process without running static destructors: a detached runtime thread may still be
// inside a task that reads a function-local static, which exit() would destroy under it. The
// caller has closed what it owns; stdio is flushed and, in sanitised builds, leaks are checked.
[[noreturn]] void leave_process(int code);

}  // namespace pellakin
