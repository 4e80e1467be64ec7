#pragma once
// pk-sandbox-exec --nested PROGRAM [ARGS...]: run inside the walls by a hook's runner, it puts
// PROGRAM in a Landlock domain of its own, nested below the runner's, and becomes it. From inside
// that domain the kernel refuses tracing the runner, reading or writing its memory, taking its
// descriptors and signalling it: one hook of a press cannot answer for the hooks after it. Files
// stay as the walls have them (only block devices' making is handled, and moves are allowed
// everywhere). Where the domain cannot be made the program never runs: status 71 and one line
// saying why.
namespace pellakin::sandbox_exec {

// The option that asks for this mode, as the first argument.
inline constexpr const char* kNestedOption = "--nested";

[[noreturn]] void run_nested(int argc, char** argv);

}  // namespace pellakin::sandbox_exec
