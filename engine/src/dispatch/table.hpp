#pragma once
// The engine's one constant table of named commands.
#include <span>
#include <string_view>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::dispatch {

// Every row, in table order. Built in at compile time and never changed.
std::span<const CommandEntry> command_table();

// The row whose name equals `name` byte for byte (the name is not trimmed), or nullptr.
const CommandEntry* find_command(std::string_view name);

// The row's declared arguments, made ready once per row (a row outside the table, as tests
// build, is made ready on its first call as well).
const CompiledArgs& compiled_args(const CommandEntry& row);

}  // namespace pellakin::dispatch
