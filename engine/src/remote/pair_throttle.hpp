#pragma once
// Per-address lockout of pairing attempts: five wrong codes in a row block an address for a
// minute. Held in memory only, behind its own lock.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace pellakin::remote {

class PairThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr uint32_t max_wrong = 4;  // the fifth wrong code blocks
  static constexpr std::chrono::seconds block_for{60};
  static constexpr std::size_t purge_above = 4096;

  // True while the address is blocked; a block that has passed is forgotten here.
  bool blocked(const boost::asio::ip::address& address, Clock::time_point now);
  // A success clears the address; a failure counts against it.
  void note(const boost::asio::ip::address& address, bool failed, Clock::time_point now);
  std::size_t size();

 private:
  struct Entry {
    uint32_t wrong = 0;
    std::optional<Clock::time_point> blocked_until;
  };
  std::mutex mutex_;  // guards entries_
  std::map<boost::asio::ip::address, Entry> entries_;
};

}  // namespace pellakin::remote
