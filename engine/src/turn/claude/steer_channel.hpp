#pragma once
// The steering channel of a running claude turn: the program reads stream-json user lines on
// its standard input, which stays open while the turn runs, so further messages of the person
// are written into it. The table lives in the engine state (Core::steer_channels), keyed
// "{agent}#{task}"; writes into one program's input are serialised by its StdinHandle.
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/fd.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/notify.hpp"
#include "engine/src/pipeline/steer.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::turn {

// The program's standard-input pipe behind an asynchronous lock, shared by the turn, the
// steering writes and the warm pool. Closing it (setting it to none) ends the program's input.
class StdinHandle : public std::enable_shared_from_this<StdinHandle> {
 public:
  static std::shared_ptr<StdinHandle> make(UniqueFd pipe);
  StdinHandle(const StdinHandle&) = delete;
  StdinHandle& operator=(const StdinHandle&) = delete;

  // Exclusive use of the pipe until it goes.
  class Lock {
   public:
    Lock(Lock&& o) noexcept : handle_(std::move(o.handle_)) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock();
    bool is_open() const;
    // The whole text written within the limit; false on a failure, on a closed pipe or when the
    // limit passed (part of the text may then have been written).
    rt::Task<bool> write_all(std::string text, std::chrono::steady_clock::time_point deadline);
    void close();

   private:
    friend class StdinHandle;
    explicit Lock(std::shared_ptr<StdinHandle> h) : handle_(std::move(h)) {}
    std::shared_ptr<StdinHandle> handle_;
  };

  std::optional<Lock> try_lock();
  // Waits for the lock until the deadline; nothing when it passed first.
  rt::Task<std::optional<Lock>> lock_until(std::chrono::steady_clock::time_point deadline);

 private:
  explicit StdinHandle(UniqueFd pipe);
  void unlock();

  std::mutex mutex_;  // over held_ only
  bool held_ = false;
  core::Notify released_;
  // Touched only by the lock's holder.
  std::optional<boost::asio::posix::stream_descriptor> pipe_;
};

// "{agent}#{task}".
std::string steer_key(std::string_view agent_id, int64_t task_id);

inline constexpr std::chrono::seconds first_write_limit{30};
inline constexpr std::chrono::seconds steer_write_limit{2};
inline constexpr std::chrono::seconds close_wait_limit{32};

// Registers the turn's channel (replacing a left-over entry of the key) and writes the first
// prompt line in a task of its own: a write that fails or takes over 30 s closes the input. When
// the handle is busy, no first write is made.
void open_steer_channel(core::Core& core, const std::string& key, std::shared_ptr<StdinHandle> stdin,
                        std::string first_line);

// Writes one steering message into the running turn of the key within 2 s. False when there is
// no open channel, or when the write failed or took too long: the input and the channel are then
// closed and the text is no longer pending, so the caller keeps the message queued.
rt::Task<bool> write_steer(core::CorePtr core, std::string key, std::string text,
                           std::vector<pipeline::ImageBlock> images);

// True when that task's turn has a steering channel that is still open: a program that takes no
// steering (codex) never opens one, and one whose input failed or ended has it closed.
bool steer_channel_open(core::Core& core, std::string_view agent_id, int64_t task_id);

// The text into the live run of that task of that agent: false without a live run, once it was
// told to stop, or when the write fails (write_steer).
rt::Task<bool> deliver_steer(core::CorePtr core, std::string agent_id, std::string text, int64_t task_id);

// The program echoed a user message: every pending text the echo contains is delivered.
void clear_echoed_steers(core::Core& core, const std::string& key, std::string_view echoed);

// True when the turn may end: no channel, or the channel closed now (its input is closed at once
// or, while a write holds it, by a task that waits up to 32 s). False, with nothing changed, when
// steering texts are pending and `force` is off.
bool close_steer_channel(core::Core& core, const std::string& key, bool force);

// Hands the input back open, for the program to be kept warm, and removes the entry: true only
// when the channel is open and nothing is pending. A write that still holds the input is waited
// for up to 2 s: the first line's writer lets go only when its completion runs, which on a busy
// machine can come after the program has answered. Otherwise false and nothing changes.
rt::Task<bool> keep_steer_input(core::Core& core, std::string key);

// Removes the key's entry; gives the steering texts that never reached the program.
std::vector<std::string> take_steer_channel(core::Core& core, const std::string& key);

}  // namespace pellakin::turn
