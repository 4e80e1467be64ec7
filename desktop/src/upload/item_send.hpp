#pragma once
// Sending one queue item: the plain request, a link with its short-link domain, a recording in
// chunks with its finishing request.
#include <memory>

#include "base/rt/runtime.hpp"
#include "desktop/src/service/service_client.hpp"
#include "desktop/src/upload/upload_host.hpp"
#include "desktop/src/upload/upload_state.hpp"

namespace pellakin::desktop {

inline constexpr uint64_t kAudioChunkBytes = 262144;

ServiceError upload_item_error(std::string code, std::string message, uint16_t status = 0);

// The service's final answer for the item, or the error that ended the attempt. A link's chosen
// domain is stored on the queued item too, so a later attempt needs no look-up.
rt::Task<ServiceResult<Json>> send_queue_item(std::shared_ptr<UploadState> state, std::shared_ptr<UploadHost> host, Item item);

// The chunks of the recording's audio.ogg, then its finishing request.
rt::Task<ServiceResult<Json>> upload_recording(std::shared_ptr<UploadHost> host, Item item);

}  // namespace pellakin::desktop
