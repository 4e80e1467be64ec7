#pragma once
// Test helper: clients that hold a listener's places by sending their requests slowly, or by
// reading the replies slowly. Each connects from its address, sends its opening at once, then
// `bytes` bytes every `every` (or reads that many, with a small receive buffer); one that the
// server closes is connected again at once, for as long as this runs, as an attacker would (with
// `again_on_reply`, already when the server's reply, a refusal, begins to come).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace pellakin::testing {

class SlowClients {
 public:
  // `per_address` connections from each of `from` (say "127.0.0.2").
  SlowClients(uint16_t port, std::vector<std::string> from, int per_address, std::string opening,
              std::chrono::milliseconds every, std::size_t bytes = 1, bool reading = false,
              bool again_on_reply = false);
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Connections the server has closed so far; the connections made so far.
  int ended() const { return ended_.load(); }
  int opened() const { return opened_.load(); }

 private:
  void run(uint16_t port, std::vector<std::string> from, int per_address, std::chrono::milliseconds every);

  std::size_t bytes_;
  bool reading_;
  bool again_on_reply_;
  std::string opening_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ended_{0};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

}  // namespace pellakin::testing
