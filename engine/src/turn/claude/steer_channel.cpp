#include "engine/src/turn/claude/steer_channel.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <variant>

#include "engine/src/rt/race.hpp"

namespace pellakin::turn {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

StdinHandle::StdinHandle(UniqueFd pipe) {
  if (pipe) pipe_.emplace(rt::executor(), pipe.release());
}

std::shared_ptr<StdinHandle> StdinHandle::make(UniqueFd pipe) {
  return std::shared_ptr<StdinHandle>(new StdinHandle(std::move(pipe)));
}

std::optional<StdinHandle::Lock> StdinHandle::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Lock(shared_from_this());
}

void StdinHandle::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

rt::Task<std::optional<StdinHandle::Lock>> StdinHandle::lock_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (auto lock = try_lock()) co_return lock;
    if (Clock::now() >= deadline) co_return std::nullopt;
    auto woke = co_await rt::race(released_.async_wait(asio::as_tuple(asio::use_awaitable)), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) {
      // The lock may have come free at the very end.
      if (auto lock = try_lock()) co_return lock;
      co_return std::nullopt;
    }
  }
}

StdinHandle::Lock::~Lock() {
  if (handle_) handle_->unlock();
}

bool StdinHandle::Lock::is_open() const { return handle_->pipe_.has_value(); }

void StdinHandle::Lock::close() { handle_->pipe_.reset(); }

rt::Task<bool> StdinHandle::Lock::write_all(std::string text, Clock::time_point deadline) {
  auto& pipe = handle_->pipe_;
  if (!pipe) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto done = co_await rt::race(asio::async_write(*pipe, asio::buffer(text), asio::as_tuple(asio::use_awaitable)),
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() != 0) co_return false;
  auto [ec, written] = std::get<0>(done);
  co_return !ec && written == text.size();
}

std::string steer_key(std::string_view agent_id, int64_t task_id) { return fmt::format("{}#{}", agent_id, task_id); }

namespace {

rt::Task<void> write_first_line(StdinHandle::Lock lock, std::string line) {
  // Named first: a by-value argument inside a co_await does not survive g++ 12.
  auto writing = lock.write_all(std::move(line), Clock::now() + first_write_limit);
  bool ok = co_await std::move(writing);
  if (!ok) lock.close();
}

// Closes the input once the writer holding it lets go, or leaves it after the limit.
rt::Task<void> close_when_free(std::shared_ptr<StdinHandle> stdin) {
  auto lock = co_await stdin->lock_until(Clock::now() + close_wait_limit);
  if (lock) lock->close();
}

}  // namespace

void open_steer_channel(core::Core& core, const std::string& key, std::shared_ptr<StdinHandle> stdin,
                        std::string first_line) {
  if (auto lock = stdin->try_lock()) rt::spawn(write_first_line(std::move(*lock), std::move(first_line)));
  core::SteerEntry entry;
  entry.stdin = std::move(stdin);
  // The replaced entry is dropped after the table's lock is released.
  auto old = core.steer_channels.with([&](auto& table) {
    auto it = table.find(key);
    if (it == table.end()) {
      table.emplace(key, std::move(entry));
      return core::SteerEntry{};
    }
    return std::exchange(it->second, std::move(entry));
  });
}

rt::Task<bool> write_steer(core::CorePtr core, std::string key, std::string text,
                           std::vector<pipeline::ImageBlock> images) {
  auto stdin = core->steer_channels.with([&](auto& table) -> std::shared_ptr<StdinHandle> {
    auto it = table.find(key);
    if (it == table.end() || it->second.closed) return nullptr;
    it->second.pending.push_back(text);
    return it->second.stdin;
  });
  if (!stdin) co_return false;
  std::string line = pipeline::steer_message_json(text, images);
  auto deadline = Clock::now() + steer_write_limit;
  bool written = false;
  {
    auto lock = co_await stdin->lock_until(deadline);
    if (lock) {
      auto writing = lock->write_all(std::move(line), deadline);
      written = co_await std::move(writing);
      // A half-written line would spoil every later one.
      if (!written) lock->close();
    }
  }
  if (written) co_return true;
  if (auto lock = stdin->try_lock()) lock->close();
  core->steer_channels.with([&](auto& table) {
    auto it = table.find(key);
    if (it == table.end()) return;
    it->second.closed = true;
    auto& pending = it->second.pending;
    for (auto p = pending.rbegin(); p != pending.rend(); ++p) {
      if (*p == text) {
        pending.erase(std::next(p).base());
        break;
      }
    }
  });
  co_return false;
}

bool steer_channel_open(core::Core& core, std::string_view agent_id, int64_t task_id) {
  const std::string key = steer_key(agent_id, task_id);
  return core.steer_channels.with([&](const auto& table) {
    auto it = table.find(key);
    return it != table.end() && !it->second.closed;
  });
}

rt::Task<bool> deliver_steer(core::CorePtr core, std::string agent_id, std::string text, int64_t task_id) {
  bool live = core->live_turns.with([&](const auto& turns) {
    auto it = turns.find(task_id);
    return it != turns.end() && it->second.signal.has_value();
  });
  if (!live) co_return false;
  // The run map keeps no agent: the task's row names it.
  auto owner = co_await rt::run_blocking([&] {
    return core->with_db([&](sqlite::Database& db) {
      return db.query_value<std::string>("SELECT agent_id FROM tasks WHERE id = ?1", task_id);
    });
  });
  if (!owner || !*owner || **owner != agent_id) co_return false;
  // No run is in a learn turn in this build, so none is held back for one.
  auto writing = write_steer(std::move(core), steer_key(agent_id, task_id), std::move(text), {});
  co_return co_await std::move(writing);
}

void clear_echoed_steers(core::Core& core, const std::string& key, std::string_view echoed) {
  core.steer_channels.with([&](auto& table) {
    auto it = table.find(key);
    if (it == table.end()) return;
    std::erase_if(it->second.pending, [&](const std::string& p) { return echoed.find(p) != std::string_view::npos; });
  });
}

rt::Task<bool> keep_steer_input(core::Core& core, std::string key) {
  auto idle_input = [&](auto& table) -> std::shared_ptr<StdinHandle> {
    auto it = table.find(key);
    if (it == table.end() || it->second.closed || !it->second.pending.empty()) return nullptr;
    return it->second.stdin;
  };
  auto stdin = core.steer_channels.with(idle_input);
  if (!stdin) co_return false;
  auto waiting = stdin->lock_until(Clock::now() + steer_write_limit);
  auto lock = co_await std::move(waiting);
  if (!lock || !lock->is_open()) co_return false;
  // Looked at again under the lock: a steering text may have come while the writer finished.
  co_return core.steer_channels.with([&](auto& table) {
    if (idle_input(table) != stdin) return false;
    table.erase(key);
    return true;
  });
}

bool close_steer_channel(core::Core& core, const std::string& key, bool force) {
  std::shared_ptr<StdinHandle> stdin;
  bool absent = false;
  bool refused = core.steer_channels.with([&](auto& table) {
    auto it = table.find(key);
    if (it == table.end()) {
      absent = true;
      return false;
    }
    if (!force && !it->second.pending.empty()) return true;
    it->second.closed = true;
    stdin = it->second.stdin;
    return false;
  });
  if (absent) return true;
  if (refused) return false;
  if (!stdin) return true;
  if (auto lock = stdin->try_lock()) {
    lock->close();
  } else {
    rt::spawn(close_when_free(std::move(stdin)));
  }
  return true;
}

std::vector<std::string> take_steer_channel(core::Core& core, const std::string& key) {
  auto entry = core.steer_channels.with([&](auto& table) -> std::optional<core::SteerEntry> {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    auto taken = std::move(it->second);
    table.erase(it);
    return taken;
  });
  if (!entry) return {};
  return std::move(entry->pending);
}

}  // namespace pellakin::turn
