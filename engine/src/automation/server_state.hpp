#pragma once
// What the serve host keeps for its listeners beside the engine state: the automation and
// public listener slots, the request time limits, the public listener's and tunnel's state and
// the recorded cloudflared path. Every command context of serve carries it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/rt/stop_signal.hpp"

namespace pellakin::automation {

// A listener's accept loop while it runs: the signal that ends it and the one it sets once it
// has ended.
struct RunningListener {
  rt::StopSignalPtr stop;
  rt::StopSignalPtr ended;
  uint16_t port = 0;
};

// One listener slot. Starting and stopping hold its lock across awaits (a stop waits for the
// loop's end), so the lock suspends tasks instead of blocking threads.
class ListenerSlot {
 public:
  ListenerSlot();
  ~ListenerSlot();

  class Held {
   public:
    explicit Held(ListenerSlot* slot) : slot_(slot) {}
    Held(Held&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    ListenerSlot* slot_;
  };
  // Waits until no other holder has it, first come first served.
  rt::Task<Held> lock();

  // Read and changed only while the lock is held.
  std::optional<RunningListener> running;

 private:
  struct Gate;
  std::unique_ptr<Gate> gate_;
};

struct PublicTunnelState {
  std::string state = "off";  // off, starting, connected, reconnecting, error
  uint32_t restarts = 0;
  std::optional<std::string> last_message;
  // The running cloudflared; the supervisor and its readers retire once `generation` (every
  // start and stop) or `run` (every child) is no longer theirs.
  std::optional<process::Child> child;
  uint64_t generation = 0;
  uint64_t run = 0;
  uint32_t connections = 0;
};

struct AutomationServerState {
  explicit AutomationServerState(core::CorePtr c) : core(std::move(c)) {}

  core::CorePtr core;
  ListenerSlot automation;
  ListenerSlot public_listener;
  // The whole request (head, checks, body, route work) and its head.
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds head_timeout{3'000};
  // How long a request on its way may fall below the minimum rate (see http::Limits).
  std::chrono::milliseconds rate_grace{5'000};

  // Each under its own lock; lock order: tunnel state before the database, never the other way.
  std::mutex tunnel_mutex;
  PublicTunnelState tunnel;
  std::mutex public_listening_mutex;
  bool public_listening = false;
  uint16_t public_port = 0;
  std::mutex public_problem_mutex;
  std::optional<std::string> public_start_problem;
  std::mutex cloudflared_mutex;
  std::optional<std::filesystem::path> cloudflared_path;
  // The public listener's replies since start-up: 2xx, and every other status.
  std::atomic<uint64_t> public_accepted{0};
  std::atomic<uint64_t> public_refused{0};
  // The named tunnel's restart back-off (a test shortens it).
  std::chrono::milliseconds tunnel_backoff_base{2'000};
  std::chrono::milliseconds tunnel_backoff_cap{300'000};
};

}  // namespace pellakin::automation
