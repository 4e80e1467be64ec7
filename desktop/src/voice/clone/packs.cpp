#include "desktop/src/voice/clone/packs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/fs/regular_file.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/speech/file_download.hpp"
#include "desktop/src/speech/model_files.hpp"
#include "desktop/src/voice/voice_sample.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

struct PackFileRow {
  const char* name;
  const char* path;  // inside the repository
  uint64_t size;
  speech::DigestKind kind;
};

// The exports' repositories on the hub. Their revisions and digests are not pinned yet: every
// entry is refused until they are ("This voice pack cannot be checked yet.").
constexpr const char* kEnglishRepository = "csukuangfj/sherpa-onnx-pocket-tts-int8";
constexpr const char* kFrenchRepository = "kyutai/pocket-tts-french-onnx";
constexpr const char* kEnglishRevision = "";
constexpr const char* kFrenchRevision = "";

constexpr PackFileRow kEnglishFiles[] = {
    {"decoder.int8.onnx", "decoder.int8.onnx", 22693618, speech::DigestKind::sha256},
    {"encoder.onnx", "encoder.onnx", 72713165, speech::DigestKind::sha256},
    {"lm_flow.int8.onnx", "lm_flow.int8.onnx", 9962530, speech::DigestKind::sha256},
    {"lm_main.int8.onnx", "lm_main.int8.onnx", 76341079, speech::DigestKind::sha256},
    {"text_conditioner.onnx", "text_conditioner.onnx", 16388343, speech::DigestKind::sha256},
    {"token_scores.json", "token_scores.json", 123616, speech::DigestKind::git_blob},
    {"vocab.json", "vocab.json", 69478, speech::DigestKind::git_blob},
    {"LICENSE", "LICENSE", 18655, speech::DigestKind::git_blob},
};
constexpr PackFileRow kFrenchFiles[] = {
    {"bundle.json", "onnx/french_24l/bundle.json", 42235, speech::DigestKind::git_blob},
    {"bos_before_voice.npy", "onnx/french_24l/bos_before_voice.npy", 4224, speech::DigestKind::sha256},
    {"tokenizer.model", "onnx/french_24l/tokenizer.model", 60173, speech::DigestKind::sha256},
    {"flow_lm_main_int8.onnx", "onnx/french_24l/flow_lm_main_int8.onnx", 305144125, speech::DigestKind::sha256},
    {"flow_lm_flow_int8.onnx", "onnx/french_24l/flow_lm_flow_int8.onnx", 9962530, speech::DigestKind::sha256},
    {"mimi_decoder_int8.onnx", "onnx/french_24l/mimi_decoder_int8.onnx", 22684077, speech::DigestKind::sha256},
    {"mimi_encoder.onnx", "onnx/french_24l/mimi_encoder.onnx", 39768446, speech::DigestKind::sha256},
    {"text_conditioner.onnx", "onnx/french_24l/text_conditioner.onnx", 16388344, speech::DigestKind::sha256},
    {"LICENSE", "onnx/LICENSE", 18655, speech::DigestKind::git_blob},
};

template <std::size_t N>
std::vector<speech::ModelFile> pack_files(const PackFileRow (&rows)[N], const char* repository, const char* revision) {
  std::vector<speech::ModelFile> files;
  for (const auto& row : rows)
    files.push_back({row.kind, "", row.name, fmt::format("{}/{}/resolve/{}/{}", speech::model_hub_url(), repository, revision, row.path),
                     row.size});
  return files;
}

std::vector<VoicePack> built_in_packs() {
  return {
      {"pocket-tts-en-int8", Language::en, pack_files(kEnglishFiles, kEnglishRepository, kEnglishRevision),
       "CC-BY-4.0, Kyutai (kyutai/pocket-tts), int8 ONNX export by the sherpa-onnx project"},
      {"pocket-tts-fr-24l-int8", Language::fr, pack_files(kFrenchFiles, kFrenchRepository, kFrenchRevision),
       fmt::format("CC-BY-4.0, Kyutai (kyutai/pocket-tts), French ONNX export by {}", kFrenchRepository)},
  };
}

// {"packs":[{"id":..,"files":[{"name","url","size","kind":"sha256"|"git_blob","digest"}]}]}
Result<std::vector<VoicePack>> read_test_catalogue(const std::string& path) {
  auto text = fs::read_regular_file_within(path, kStateFileMaxBytes);
  if (!text) return std::unexpected(text.error());
  if (!*text) return fail("no such file");
  auto value = json::parse(**text);
  if (!value) return std::unexpected(value.error());
  auto packs = built_in_packs();
  try {
    for (const auto& entry : value->at("packs")) {
      const auto id = entry.at("id").get<std::string>();
      auto it = std::find_if(packs.begin(), packs.end(), [&](const VoicePack& p) { return p.id == id; });
      if (it == packs.end()) return failf("unknown pack {}", id);
      it->files.clear();
      for (const auto& f : entry.at("files")) {
        speech::ModelFile file;
        file.name = f.at("name").get<std::string>();
        file.url = f.at("url").get<std::string>();
        file.size = f.at("size").get<uint64_t>();
        file.kind = f.at("kind").get<std::string>() == "git_blob" ? speech::DigestKind::git_blob : speech::DigestKind::sha256;
        file.digest = f.at("digest").get<std::string>();
        if (!speech::test_hub_address(file.url)) return failf("{} is not on 127.0.0.1", file.url);
        if (file.name.empty() || file.name.find('/') != std::string::npos || file.name.starts_with('.'))
          return failf("bad file name {}", file.name);
        it->files.push_back(std::move(file));
      }
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return packs;
}

struct Catalogue {
  std::vector<VoicePack> packs;
  std::string note;
};

const Catalogue& catalogue() {
  static const Catalogue c = [] {
    Catalogue out{built_in_packs(), {}};
    const char* path = std::getenv("CORVESSA_VOICE_PACK_CATALOGUE");
    if (!path || !*path) return out;
    auto packs = read_test_catalogue(path);
    if (!packs) {
      out.note = fmt::format("voice packs: test catalogue {} refused: {}", path, packs.error());
      return out;
    }
    out.packs = std::move(*packs);
    out.note = fmt::format("voice packs: test catalogue {}", path);
    return out;
  }();
  return c;
}

// verified.json: the files whose digest was checked, as they were then.
struct VerifiedFile {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::string digest;
};
using VerifiedFiles = std::map<std::string, VerifiedFile>;

std::filesystem::path verified_path(const std::filesystem::path& folder) { return folder / "verified.json"; }

VerifiedFiles read_verified(const std::filesystem::path& folder) {
  VerifiedFiles out;
  auto value = load_json_or_move_aside(verified_path(folder), [](const Json& v) -> Status {
    if (!v.is_array()) return fail(json::invalid_type(v, "a list"));
    return {};
  });
  if (!value) return out;
  for (const auto& f : *value) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("size") ||
        !f["size"].is_number_unsigned() || !f.contains("mtime") || !f["mtime"].is_number_integer() ||
        !f.contains("digest") || !f["digest"].is_string())
      continue;
    out[f["name"].get<std::string>()] = {f["size"].get<uint64_t>(), f["mtime"].get<int64_t>(),
                                         f["digest"].get<std::string>()};
  }
  return out;
}

void write_verified(const std::filesystem::path& folder, const VerifiedFiles& files) {
  Json list = Json::array();
  for (const auto& [name, f] : files)
    list.push_back(Json{{"name", name}, {"size", f.size}, {"mtime", f.mtime_ns}, {"digest", f.digest}});
  (void)fs::write_file_atomic(verified_path(folder), json::write_pretty(list), 0600);
}

std::optional<VerifiedFile> file_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return VerifiedFile{static_cast<uint64_t>(st.st_size),
                      int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, {}};
}

// A finished file of the catalogue size: known good from the record, else hashed now and
// recorded, else removed. False when it is not (or no longer) there.
bool finished_file_checked(const std::filesystem::path& folder, const speech::ModelFile& file, VerifiedFiles& verified,
                           bool& changed) {
  const auto path = folder / file.name;
  auto facts = file_facts(path);
  if (!facts || facts->size != file.size || file.digest.empty()) return false;
  if (auto it = verified.find(file.name); it != verified.end() && it->second.size == facts->size &&
                                          it->second.mtime_ns == facts->mtime_ns && it->second.digest == file.digest)
    return true;
  auto hashed = speech::hash_file(path, file.kind, file.size);
  if (hashed && hashed->second == file.size && speech::hasher_finish_hex(std::move(hashed->first)) == file.digest) {
    facts->digest = file.digest;
    verified[file.name] = *facts;
    changed = true;
    return true;
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (verified.erase(file.name)) changed = true;
  return false;
}

void publish_progress(VoiceCloneState& state, const VoicePack& pack, const std::string& file, uint64_t done) {
  std::lock_guard lock(state.progress_mutex);
  state.progress = PackProgress{pack.id, file, done, pack.total_bytes()};
}

Status download_pack_files(VoiceCloneState& state, const VoicePack& pack) {
  const auto folder = speech::models_dir(state.data_dir, pack.id);
  for (const auto& file : pack.files)
    if (file.digest.empty()) return fail("This voice pack cannot be checked yet.");
  if (auto made = speech::create_private_dir(folder); !made) return failf("Could not create the model folder: {}", made.error());
  auto client = speech::model_download_client();
  if (!client) return std::unexpected(client.error());
  auto verified = read_verified(folder);
  uint64_t done = 0;
  for (const auto& file : pack.files) {
    bool changed = false;
    const bool complete = finished_file_checked(folder, file, verified, changed);
    if (changed) write_verified(folder, verified);
    if (complete) {
      done += file.size;
      publish_progress(state, pack, file.name, done);
      continue;
    }
    speech::FileDownload job;
    job.client = client->get();
    job.folder = folder;
    job.file = &file;
    job.cancel = &state.cancel;
    job.stall_limit = speech::download_stall_limit();
    job.on_progress = [&](uint64_t n) { publish_progress(state, pack, file.name, done + n); };
    if (auto fetched = speech::download_model_file(job); !fetched) return fetched;
    if (auto facts = file_facts(folder / file.name)) {
      facts->digest = file.digest;
      verified[file.name] = *facts;
      write_verified(folder, verified);
    }
    done += file.size;
  }
  return {};
}

}  // namespace

uint64_t VoicePack::total_bytes() const {
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

const std::vector<VoicePack>& voice_pack_catalogue() { return catalogue().packs; }
const std::string& voice_pack_catalogue_note() { return catalogue().note; }
const VoicePack& voice_pack_for(Language lang) { return voice_pack_catalogue()[lang == Language::en ? 0 : 1]; }

bool voice_pack_installed(const std::filesystem::path& data_dir, const VoicePack& pack) {
  return speech::model_files_sized(speech::models_dir(data_dir, pack.id), pack.files);
}

bool voice_pack_ready(const std::filesystem::path& data_dir, const VoicePack& pack) {
  if (!voice_pack_installed(data_dir, pack)) return false;
  const auto folder = speech::models_dir(data_dir, pack.id);
  auto verified = read_verified(folder);
  bool changed = false, ready = true;
  for (const auto& file : pack.files)
    if (!finished_file_checked(folder, file, verified, changed)) {
      ready = false;
      break;
    }
  if (changed) write_verified(folder, verified);
  return ready;
}

void download_voice_pack(VoiceCloneState& state, const VoicePack& pack) {
  {
    // A removal of this pack's folder finishes first.
    std::unique_lock lock(state.progress_mutex);
    state.progress_changed.wait(lock, [&] { return state.deleting != pack.id; });
  }
  Status outcome;
  try {
    outcome = download_pack_files(state, pack);
  } catch (const std::exception& e) {
    outcome = fail(e.what());
  }
  {
    std::lock_guard lock(state.progress_mutex);
    state.progress.reset();
  }
  state.progress_changed.notify_all();
  if (!outcome && outcome.error() != speech::kDownloadCancelled) {
    std::lock_guard lock(state.error_mutex);
    state.last_error = outcome.error();
  }
}

Status delete_voice_pack_files(const std::filesystem::path& data_dir, const std::string& pack_id) {
  std::error_code ec;
  std::filesystem::remove_all(speech::models_dir(data_dir, pack_id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return failf("Could not delete the voice model: {}", ec.message());
  return {};
}

}  // namespace pellakin::desktop::voice::clone
