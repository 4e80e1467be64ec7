#pragma once
// Pseudo-terminals for outside programs that only behave interactively on a terminal (sign-in
// tools waiting for a typed code, interactive shells). The engine keeps the controlling side;
// the child gets the terminal side through `Command::on_terminal`.
#include <cstdint>
#include <string>

#include "base/core/result.hpp"
#include "base/fs/fd.hpp"

namespace pellakin::process {

struct Pty {
  // Non-blocking, close-on-exec: read what the child prints, write what it should read.
  UniqueFd controller;
  // Close-on-exec. The owner closes it once the child has started, so that the controller sees
  // the end when the child's side goes.
  UniqueFd terminal;
  std::string terminal_path;  // "/dev/pts/N"
};

// A pair of the given window size, the terminal side reading its input as UTF-8.
// "Cannot open a terminal: {reason}" when the system refuses one.
Result<Pty> open_pty(std::uint16_t columns, std::uint16_t rows);

}  // namespace pellakin::process
