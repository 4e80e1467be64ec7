#pragma once
// The event streams each paired device holds open, so that one device keeps at most a few: a
// new stream beyond them ends that device's oldest.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pellakin::remote {

class DeviceStreams {
  struct State;

 public:
  DeviceStreams();

  // A stream's registration; dropped when the stream ends.
  class Held {
   public:
    Held() = default;
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) noexcept;
    ~Held();

   private:
    friend class DeviceStreams;
    std::shared_ptr<State> state_;
    std::string device_id_;
    uint64_t id_ = 0;
  };

  // Registers a stream of `device_id`. When that makes more than `most`, the device's oldest
  // streams are told to end: their `end` runs once, on this thread, and may only hand the end on
  // to its stream's strand.
  Held open(const std::string& device_id, std::size_t most, std::function<void()> end) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellakin::remote
