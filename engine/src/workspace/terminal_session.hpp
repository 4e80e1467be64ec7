#pragma once
// Interactive login shells of a coding chat on pseudo-terminals: opening, input, resizing,
// closing, the output reader with its scrollback and the exit watcher.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::workspace {

inline constexpr int max_live_terminals = 12;
inline constexpr int max_agent_terminals = 4;
inline constexpr std::size_t kept_exited_terminals = 8;
inline constexpr std::size_t max_terminal_input = 1048576;
inline constexpr std::size_t terminal_scrollback_limit = 262144;

// "Terminal size must be 1 to 1000" outside 1..1000.
Result<void> check_terminal_size(int64_t cols, int64_t rows);

// The new terminal's id.
Result<std::string> terminal_open(const core::CorePtr& core, const std::string& agent_id,
                                  std::optional<int64_t> thread_id, int64_t cols, int64_t rows);
Result<void> terminal_write(core::Core& core, const std::string& terminal_id, std::string_view data);
Result<void> terminal_resize(core::Core& core, const std::string& terminal_id, int64_t cols, int64_t rows);
Result<void> terminal_close(core::Core& core, const std::string& terminal_id);
// The kept output as text, starting at a character boundary.
Result<std::string> terminal_replay(core::Core& core, const std::string& terminal_id);

// The login shell a terminal starts: $SHELL when it names an executable file by an absolute
// path, else the first of /bin/zsh, /bin/bash, /bin/sh that is one.
std::string terminal_shell_program(const char* shell_env);

}  // namespace pellakin::workspace
