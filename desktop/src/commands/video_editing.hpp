#pragma once
// The video editor's aids for one media: editing proxies, thumbnails with sound levels, still
// stretches, faces, on-screen text and a cleaned voice copy.
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Bodies of the command table's rows.
rt::Task<Result<Json>> video_proxy_command(CommandInputs in);
rt::Task<Result<Json>> video_thumbs_command(CommandInputs in);
rt::Task<Result<Json>> video_still_command(CommandInputs in);
rt::Task<Result<Json>> video_faces_command(CommandInputs in);
rt::Task<Result<Json>> video_clean_audio_command(CommandInputs in);
rt::Task<Result<Json>> video_ocr_scan_command(CommandInputs in);

}  // namespace pellakin::desktop
