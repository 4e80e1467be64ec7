#pragma once
// Installing sherpa-onnx-offline from a pinned prebuilt release into the engine's tools folder.
#include <string_view>

#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::voice {

// This platform's release archive and its pinned SHA-256 (lower-case hex; empty: none known,
// so no download is accepted). PELLAKIN_RECOGNISER_ARCHIVE_SHA256 replaces the pin.
struct RecogniserRelease {
  std::string_view archive;
  std::string_view sha256;
};
RecogniserRelease recogniser_release();

Result<dispatch::BlockingJob> voice_install_cli_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

}  // namespace pellakin::voice
