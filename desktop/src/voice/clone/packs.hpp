#pragma once
// The voice packs of the two languages from the model hub: the catalogue, the pack folders,
// what counts as installed and as ready to load, the background download and the removal.
#include <filesystem>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/voice/clone/clone_state.hpp"
#include "desktop/src/speech/speech_models.hpp"

namespace pellakin::desktop::voice::clone {

struct VoicePack {
  std::string id;
  Language lang = Language::en;
  std::vector<speech::ModelFile> files;
  std::string licence;
  uint64_t total_bytes() const;
};

// The two packs, English first. CORVESSA_VOICE_PACK_CATALOGUE=FILE replaces them for tests
// (only 127.0.0.1 addresses are taken); `note` tells what was used.
const std::vector<VoicePack>& voice_pack_catalogue();
const std::string& voice_pack_catalogue_note();
const VoicePack& voice_pack_for(Language lang);

// Every file there with exactly its catalogue size.
bool voice_pack_installed(const std::filesystem::path& data_dir, const VoicePack& pack);
// Installed, and each file's digest checked once and recorded in verified.json (by name, size,
// mtime, digest): a file swapped since is hashed again, and removed when it does not match.
bool voice_pack_ready(const std::filesystem::path& data_dir, const VoicePack& pack);

// The download task's body; the outcome goes to the state's progress and error slots.
void download_voice_pack(VoiceCloneState& state, const VoicePack& pack);
Status delete_voice_pack_files(const std::filesystem::path& data_dir, const std::string& pack_id);

}  // namespace pellakin::desktop::voice::clone
