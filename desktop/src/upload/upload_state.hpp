#pragma once
// The uploader's own state: the queue and the wake-up of the worker that empties it.
#include "base/core/wake_signal.hpp"
#include "desktop/src/upload/upload_queue.hpp"

namespace pellakin::desktop {

struct UploadState {
  UploadQueue queue;
  WakeSignal wake;  // given after every change a waiting worker must see
};

}  // namespace pellakin::desktop
