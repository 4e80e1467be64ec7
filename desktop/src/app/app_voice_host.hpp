#pragma once
// The application's side of voice: the tray, notifications and the upload queue.
#include <memory>

#include "desktop/src/voice/voice_host.hpp"

namespace pellakin::desktop {

struct UploadState;

std::shared_ptr<voice::VoiceHost> make_app_voice_host(std::shared_ptr<UploadState> upload);

}  // namespace pellakin::desktop
