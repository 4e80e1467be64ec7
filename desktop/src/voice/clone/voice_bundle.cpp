#include "desktop/src/voice/clone/voice_bundle.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>

#include "base/fs/files.hpp"
#include "base/fs/regular_file.hpp"
#include "base/json/json.hpp"
#include "base/json/json_fields.hpp"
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

Status read_opt_whole(const Json& v, std::optional<uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  uint64_t n = 0;
  if (auto r = jf::read_u64(v, n); !r) return r;
  out = n;
  return {};
}

Status read_shape(const Json& v, std::vector<int64_t>& out) {
  return jf::read_list(v, out, [](const Json& e, int64_t& d) { return jf::read_i64(e, d); });
}

Status read_manifest_entry(const Json& v, StateManifestEntry& e) {
  if (v.is_array() && v.size() < 5)
    return failf("invalid length {}, expected struct StateManifestEntry with 6 elements", v.size());
  return jf::StructReader("StateManifestEntry", jf::ArrayForm::trailing_defaults)
      .required("input_name", [&](const Json& x) { return jf::read_text(x, e.input_name); })
      .optional("output_name", [&](const Json& x) { return jf::read_opt_text(x, e.output_name); })
      .required("index", [&](const Json& x) { return jf::read_u64(x, e.index); })
      .required("dtype", [&](const Json& x) { return jf::read_text(x, e.dtype); })
      .required("shape", [&](const Json& x) { return read_shape(x, e.shape); })
      .optional("fill", [&](const Json& x) { return jf::read_opt_text(x, e.fill); })
      .read(v);
}

Status read_manifest(const Json& v, std::vector<StateManifestEntry>& out) {
  return jf::read_list(v, out, read_manifest_entry);
}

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
  VoiceBundleMeta m;
  auto status =
      jf::StructReader("VoiceBundleMeta", jf::ArrayForm::every_field)
          .required("sample_rate", [&](const Json& x) { return jf::read_u32(x, m.sample_rate); })
          .required("frame_rate",
                    [&](const Json& x) -> Status {
                      if (!x.is_number()) return fail(json::invalid_type(x, "f32"));
                      m.frame_rate = static_cast<float>(x.get<double>());
                      return {};
                    })
          .required("latent_dim", [&](const Json& x) { return jf::read_u64(x, m.latent_dim); })
          .required("conditioning_dim", [&](const Json& x) { return jf::read_u64(x, m.conditioning_dim); })
          .optional("max_token_per_chunk", [&](const Json& x) { return jf::read_u64(x, m.max_token_per_chunk); })
          .optional("model_recommended_frames_after_eos",
                    [&](const Json& x) { return read_opt_whole(x, m.model_recommended_frames_after_eos); })
          .optional("remove_semicolons", [&](const Json& x) { return jf::read_bool(x, m.remove_semicolons); })
          .optional("pad_with_spaces_for_short_inputs",
                    [&](const Json& x) { return jf::read_bool(x, m.pad_with_spaces_for_short_inputs); })
          .optional("insert_bos_before_voice", [&](const Json& x) { return jf::read_bool(x, m.insert_bos_before_voice); })
          .optional("tokenizer_file", [&](const Json& x) { return jf::read_text(x, m.tokenizer_file); })
          .optional("bos_before_voice_file", [&](const Json& x) { return jf::read_text(x, m.bos_before_voice_file); })
          .required("flow_lm_state_manifest", [&](const Json& x) { return read_manifest(x, m.flow_lm_state_manifest); })
          .required("mimi_state_manifest", [&](const Json& x) { return read_manifest(x, m.mimi_state_manifest); })
          .read(v);
  if (!status) return std::unexpected(status.error());
  // Decoder pieces are counted in frames of `latent_dim` floats.
  if (m.latent_dim == 0) return fail("invalid value: integer `0`, expected a latent_dim of at least 1");
  return m;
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
