#pragma once
// Whether a text can reach a program whole as one of its arguments or environment values.
//
// exec takes each as a C string, so a NUL ends it early: the program would get another text
// than the one stored and shown. Linux refuses any single one longer than 32 pages
// (MAX_ARG_STRLEN) with "Argument list too long", which names nothing of what was too long.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::process {

// The most bytes one argument, or one environment entry "NAME=value", may have: the kernel's
// 32 pages less the NUL that ends the text.
inline constexpr std::size_t max_argument_bytes = 131071;

// What keeps `value` from being one argument: "must not contain a NUL character" or "is longer
// than one program argument can be (at most 131071 bytes)"; nothing when it can be one.
std::optional<std::string> argument_problem(std::string_view value);

// "{field} {problem}" for a value that cannot be one argument.
Status check_argument_text(std::string_view field, std::string_view value);
// The same for an environment variable's value, whose whole entry "NAME=value" counts.
Status check_environment_text(std::string_view field, std::string_view name, std::string_view value);

// The most bytes a stored program's command, arguments and environment entries may have together,
// with room left under the kernel's bound on a program's start for the environment it inherits.
inline constexpr std::size_t max_program_bytes = 1'048'576;

// "{whose} command, arguments and environment are longer than a program can be started with (at
// most 1048576 bytes together, these are N)" when they pass max_program_bytes together.
Status check_program_total(std::string_view whose, std::string_view command, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env);

}  // namespace pellakin::process
