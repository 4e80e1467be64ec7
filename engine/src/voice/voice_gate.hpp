#pragma once
// One local recogniser at a time, process-wide; waiters are served in the order they came.
#include <memory>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::voice {

// Held while a local recogniser run and its clean-up last; the next waiter goes on when it ends.
class VoicePermit {
 public:
  VoicePermit() = default;
  VoicePermit(VoicePermit&& o) noexcept : held_(o.held_) { o.held_ = false; }
  VoicePermit& operator=(VoicePermit&&) = delete;
  ~VoicePermit();

 private:
  friend rt::Task<Result<VoicePermit>> acquire_voice_gate();
  bool held_ = false;
};

// Fails with "The voice engine is shutting down" once the gate is closed, also for a waiter
// still queued then.
rt::Task<Result<VoicePermit>> acquire_voice_gate();

// At shutdown: no new local run starts; the one running keeps its permit to its end.
void close_voice_gate();

}  // namespace pellakin::voice
