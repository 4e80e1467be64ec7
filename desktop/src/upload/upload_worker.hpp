#pragma once
// The one task that empties the upload queue: the first queued item at a time, in queue order,
// with back-off on failures that may pass and giving up on those that will not.
#include <cstdint>
#include <functional>
#include <memory>

#include "base/rt/runtime.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/service/service_client.hpp"
#include "desktop/src/upload/upload_host.hpp"
#include "desktop/src/upload/upload_state.hpp"

namespace pellakin::desktop {

struct UploadWorkerHooks {
  std::function<uint64_t()> now;   // ms since 1970; the system clock when empty
  std::function<bool()> stopping;  // only tests end the loop; checked after every wake-up
  std::function<uint64_t()> mono;  // ms of the monotonic clock (times a back-off); the system's when empty
};

enum class UploadOutcome { sent, retry, final, signed_out };

UploadOutcome classify_upload_error(const ServiceError& error);

// The delay before the next attempt of an item that failed `attempts` times before this failure.
uint64_t upload_retry_delay_ms(uint32_t attempts, std::optional<uint64_t> retry_after);

rt::Task<void> upload_queue_worker(Shell& shell, std::shared_ptr<UploadState> state, std::shared_ptr<UploadHost> host,
                                   UploadWorkerHooks hooks = {});

// Started once at setup; runs for the life of the process.
void start_upload_worker(Shell& shell, std::shared_ptr<UploadState> state, std::shared_ptr<UploadHost> host);

}  // namespace pellakin::desktop
