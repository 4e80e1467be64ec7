#pragma once
// Reading a child's next line as one branch of a race of waits, without losing it to the race.
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "engine/src/turn/stream/line_reader.hpp"

namespace pellakin::turn {

// Reads the next line into `stash`, also when another branch wins the race: a read can complete
// in the same pass as the winner (a program that prints its last lines and exits, or a stop),
// and the line would be lost with the branch's result. A read abandoned before it had a line
// leaves nothing. True when a line was stashed.
inline rt::Task<bool> read_line_into(LineReader& reader, std::optional<LineResult>& stash) {
  LineResult line = co_await reader.read_next_line();
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (std::holds_alternative<LineFailed>(line) && state.cancelled() != boost::asio::cancellation_type::none) {
    co_return false;
  }
  stash = std::move(line);
  co_return true;
}

}  // namespace pellakin::turn
