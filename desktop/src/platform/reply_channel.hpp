#pragma once
// The one reply of a native command call. Copies share one slot: the first reply is sent, later
// ones are dropped, and when the last copy goes away unanswered the caller still gets an answer.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/core/result.hpp"
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace pellakin::desktop {

inline constexpr const char* kNoAnswer = "the command ended without an answer";

class ReplyChannel {
 public:
  using Sender = std::function<void(Result<Json>)>;

  ReplyChannel() = default;
  explicit ReplyChannel(Sender send) : slot_(std::make_shared<Slot>(std::move(send))) {}

  // True when this was the call's reply.
  bool send(Result<Json> reply) const {
    if (!slot_ || slot_->done.exchange(true)) return false;
    slot_->sender(std::move(reply));
    return true;
  }
  bool answered() const { return !slot_ || slot_->done.load(); }

 private:
  struct Slot {
    explicit Slot(Sender s) : sender(std::move(s)) {}
    ~Slot() {
      if (!done.exchange(true)) sender(std::unexpected(std::string(kNoAnswer)));
    }
    Sender sender;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Slot> slot_;
};

// A call of a native command as the shell delivers it to the application's handler.
struct InvokeCall {
  std::string window;   // the calling window's label
  std::string command;
  Json args;            // the arguments object
  ReplyChannel reply;
};

}  // namespace pellakin::desktop
