#pragma once
// One local recogniser at a time, process-wide; waiters are served in the order they came. The
// gate closes for one engine state at its shutdown: another opened in the same process (a test
// binary's next engine) still gets its runs.
#include <memory>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::core {
struct Core;
}

namespace pellakin::voice {

// Held while a local recogniser run and its clean-up last; the next waiter goes on when it ends.
class VoicePermit {
 public:
  VoicePermit() = default;
  VoicePermit(VoicePermit&& o) noexcept : held_(o.held_) { o.held_ = false; }
  VoicePermit& operator=(VoicePermit&&) = delete;
  ~VoicePermit();

 private:
  friend rt::Task<Result<VoicePermit>> acquire_voice_gate(const core::Core& owner);
  bool held_ = false;
};

// Fails with "The voice engine is shutting down" once the gate is closed for `owner`, also for a
// waiter of it still queued then.
rt::Task<Result<VoicePermit>> acquire_voice_gate(const core::Core& owner);

// At `owner`'s shutdown: no new local run of it starts; the one running keeps its permit to its end.
void close_voice_gate(const core::Core& owner);

}  // namespace pellakin::voice
