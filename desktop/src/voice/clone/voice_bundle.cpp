#include "desktop/src/voice/clone/voice_bundle.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>

#include "base/fs/files.hpp"
#include "base/fs/regular_file.hpp"
#include "base/json/json.hpp"
#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/voice/clone/npy.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

namespace jf = json::fields;

// A pack's files are replaceable by anything: read only regular files, and none past this bound.
constexpr uint64_t kPackFileMaxBytes = 256u << 20;

Result<std::string> read_pack_file(const std::filesystem::path& path) {
  auto bytes = fs::read_regular_file_within(path, kPackFileMaxBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return fail(fs::errno_text(ENOENT));
  return std::move(**bytes);
}

constexpr const char* kFilesDoNotMatch = "voice files do not match";

// A state's entry; in the array form only the trailing fill may be left out.
constexpr record::Field<StateManifestEntry> manifest_entry_fields[] = {
    record::Field<StateManifestEntry>{"input_name", &StateManifestEntry::input_name}.must(),
    {"output_name", &StateManifestEntry::output_name},
    record::Field<StateManifestEntry>{"index", &StateManifestEntry::index}.must(),
    record::Field<StateManifestEntry>{"dtype", &StateManifestEntry::dtype}.must(),
    record::Field<StateManifestEntry>{"shape", &StateManifestEntry::shape}.must(),
    {"fill", &StateManifestEntry::fill},
};

Result<std::vector<StateManifestEntry>> read_manifest(const Json& v) {
  std::vector<StateManifestEntry> out;
  auto read = jf::read_list(v, out, [](const Json& e, StateManifestEntry& entry) -> Status {
    if (e.is_array() && e.size() < 5)
      return failf("invalid length {}, expected struct StateManifestEntry with 6 elements", e.size());
    return record::json_reader<StateManifestEntry>("StateManifestEntry", entry, manifest_entry_fields,
                                                   jf::ArrayForm::trailing_defaults)
        .read(e);
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

Result<float> read_frame_rate(const Json& v) {
  if (!v.is_number()) return fail(json::invalid_type(v, "f32"));
  return static_cast<float>(v.get<double>());
}

constexpr record::Field<VoiceBundleMeta> meta_fields[] = {
    record::Field<VoiceBundleMeta>{"sample_rate", &VoiceBundleMeta::sample_rate}.must(),
    record::read_by<&VoiceBundleMeta::frame_rate, read_frame_rate>("frame_rate").must(),
    record::Field<VoiceBundleMeta>{"latent_dim", &VoiceBundleMeta::latent_dim}.must(),
    record::Field<VoiceBundleMeta>{"conditioning_dim", &VoiceBundleMeta::conditioning_dim}.must(),
    {"max_token_per_chunk", &VoiceBundleMeta::max_token_per_chunk},
    {"model_recommended_frames_after_eos", &VoiceBundleMeta::model_recommended_frames_after_eos},
    {"remove_semicolons", &VoiceBundleMeta::remove_semicolons},
    {"pad_with_spaces_for_short_inputs", &VoiceBundleMeta::pad_with_spaces_for_short_inputs},
    {"insert_bos_before_voice", &VoiceBundleMeta::insert_bos_before_voice},
    {"tokenizer_file", &VoiceBundleMeta::tokenizer_file},
    {"bos_before_voice_file", &VoiceBundleMeta::bos_before_voice_file},
    record::read_by<&VoiceBundleMeta::flow_lm_state_manifest, read_manifest>("flow_lm_state_manifest").must(),
    record::read_by<&VoiceBundleMeta::mimi_state_manifest, read_manifest>("mimi_state_manifest").must(),
};

bool unsafe_file_name(const std::string& name) {
  return name.find('/') != std::string::npos || name.find("..") != std::string::npos;
}

// The output names a manifest's states are replaced from; `offset` skips the model's own outputs.
Result<std::vector<std::string>> resolve_state_outputs(const std::vector<StateManifestEntry>& manifest,
                                                       const OnnxSession& session, uint64_t offset) {
  const auto& outputs = session.output_names();
  std::vector<std::string> names;
  for (const auto& entry : manifest) {
    uint64_t position = entry.index + offset;
    if (entry.index > UINT64_MAX - offset || position >= outputs.size()) return fail(kFilesDoNotMatch);
    const std::string& name = outputs[static_cast<std::size_t>(position)];
    if (entry.output_name && *entry.output_name != name) return fail(kFilesDoNotMatch);
    names.push_back(name);
  }
  return names;
}

}  // namespace

std::vector<int64_t> force_rank3(std::vector<int64_t> dims) {
  while (dims.size() > 3) dims.erase(dims.begin());
  while (dims.size() < 3) dims.insert(dims.begin(), 1);
  return dims;
}

Result<VoiceBundleMeta> read_voice_bundle_meta(const Json& top) {
  const Json& v = top.is_object() && top.contains("metadata") ? top["metadata"] : top;
  auto meta = record::read_record<VoiceBundleMeta>("VoiceBundleMeta", v, meta_fields, jf::ArrayForm::every_field);
  // Decoder pieces are counted in frames of `latent_dim` floats.
  if (meta && meta->latent_dim == 0) return fail("invalid value: integer `0`, expected a latent_dim of at least 1");
  return meta;
}

Result<VoiceBundle> load_voice_bundle(const std::filesystem::path& folder, unsigned threads) {
  auto text = read_pack_file(folder / "bundle.json");
  if (!text) return failf("voice settings missing: {}", text.error());
  if (!text::is_valid_utf8(*text)) return fail("voice settings missing: stream did not contain valid UTF-8");
  auto parsed = json::parse(*text);
  if (!parsed) return failf("voice settings unreadable: {}", parsed.error());
  auto meta = read_voice_bundle_meta(*parsed);
  if (!meta) return failf("voice settings unreadable: {}", meta.error());

  VoiceBundle b;
  b.meta = std::move(*meta);
  b.folder = folder;
  b.threads = threads;
  b.text = {b.meta.remove_semicolons, b.meta.pad_with_spaces_for_short_inputs, b.meta.max_token_per_chunk};

  if (unsafe_file_name(b.meta.tokenizer_file)) return fail("voice settings unreadable");
  auto tokenizer_bytes = read_pack_file(folder / b.meta.tokenizer_file);
  if (!tokenizer_bytes) return failf("could not read the tokenizer: {}", tokenizer_bytes.error());
  auto tokenizer = load_tokenizer_model(*tokenizer_bytes);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  b.tokenizer = std::move(*tokenizer);

  if (b.meta.insert_bos_before_voice) {
    if (unsafe_file_name(b.meta.bos_before_voice_file)) return fail("voice settings unreadable");
    auto bos_bytes = read_pack_file(folder / b.meta.bos_before_voice_file);
    if (!bos_bytes) return std::unexpected(bos_bytes.error());
    auto bos = read_npy_f32(*bos_bytes);
    if (!bos) return std::unexpected(bos.error());
    FloatArray array;
    for (uint64_t d : bos->shape) {
      if (d > static_cast<uint64_t>(INT64_MAX)) return fail("bad shape");
      array.shape.push_back(static_cast<int64_t>(d));
    }
    array.data = std::move(bos->data);
    b.bos_before_voice = std::move(array);
  }

  struct ModelSlot {
    const char* file;
    std::unique_ptr<OnnxSession>* session;
  } slots[] = {{"flow_lm_main_int8.onnx", &b.main_session},
               {"flow_lm_flow_int8.onnx", &b.flow_session},
               {"mimi_decoder_int8.onnx", &b.mimi_session},
               {"text_conditioner.onnx", &b.conditioner_session}};
  for (auto& slot : slots) {
    auto session = open_onnx_session(folder / slot.file, threads);
    if (!session) return std::unexpected(session.error());
    *slot.session = std::move(*session);
  }

  const auto& main_outputs = b.main_session->output_names();
  if (main_outputs.size() < 2) return fail(kFilesDoNotMatch);
  b.main_conditioning_output = main_outputs[0];
  b.main_eos_output = main_outputs[1];
  auto main_states = resolve_state_outputs(b.meta.flow_lm_state_manifest, *b.main_session, 2);
  if (!main_states) return std::unexpected(main_states.error());
  b.main_state_outputs = std::move(*main_states);
  auto mimi_states = resolve_state_outputs(b.meta.mimi_state_manifest, *b.mimi_session, 1);
  if (!mimi_states) return std::unexpected(mimi_states.error());
  b.mimi_state_outputs = std::move(*mimi_states);

  auto flow = first_output_name(*b.flow_session);
  if (!flow) return std::unexpected(flow.error());
  auto audio = first_output_name(*b.mimi_session);
  if (!audio) return std::unexpected(audio.error());
  auto conditioner = first_output_name(*b.conditioner_session);
  if (!conditioner) return std::unexpected(conditioner.error());
  b.flow_output = std::move(*flow);
  b.mimi_audio_output = std::move(*audio);
  b.conditioner_output = std::move(*conditioner);
  return b;
}

Result<FloatArray> prepend_bos_before_voice(const std::optional<FloatArray>& bos, const FloatArray& voice) {
  auto voice_shape = force_rank3(voice.shape);
  if (!bos) return FloatArray{voice_shape, voice.data};
  auto bos_shape = force_rank3(bos->shape);
  if (bos_shape[0] != 1 || voice_shape[0] != 1 || bos_shape[2] != voice_shape[2]) return fail(kFilesDoNotMatch);
  FloatArray out;
  out.shape = {1, bos_shape[1] + voice_shape[1], voice_shape[2]};
  out.data = bos->data;
  out.data.insert(out.data.end(), voice.data.begin(), voice.data.end());
  return out;
}

}  // namespace pellakin::desktop::voice::clone
