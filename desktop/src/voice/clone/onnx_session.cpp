#include "desktop/src/voice/clone/onnx_session.hpp"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "desktop/src/platform/onnx/onnx_runtime.hpp"
#include "desktop/src/speech/speech_engines.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

constexpr const char* kVoiceEnvironmentName = "corvessa-voice";

const OrtApi* g_ort = nullptr;  // set once the environment exists

// The runtime's text of a failed call, with the status released.
std::string take_ort_error(OrtStatus* status) {
  std::string text = g_ort->GetErrorMessage(status);
  g_ort->ReleaseStatus(status);
  return text;
}

struct VoiceEnvironment {
  platform::OnnxRuntime runtime;
  OrtEnv* env = nullptr;
};

// Created once for the process and never dropped; a failure is kept as well.
const Result<VoiceEnvironment>& voice_environment() {
  static const Result<VoiceEnvironment> outcome = []() -> Result<VoiceEnvironment> {
    auto runtime = platform::onnx_runtime(onnx_runtime_library());
    if (!runtime) return std::unexpected(runtime.error());
    const OrtApi* api = runtime->api;
    OrtEnv* env = nullptr;
    if (OrtStatus* st = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, kVoiceEnvironmentName, &env)) {
      std::string text = api->GetErrorMessage(st);
      api->ReleaseStatus(st);
      return fail(std::move(text));
    }
    // Nothing about this program's use leaves the machine.
    if (OrtStatus* st = api->DisableTelemetryEvents(env)) api->ReleaseStatus(st);
    g_ort = api;
    return VoiceEnvironment{*runtime, env};
  }();
  return outcome;
}

struct SessionOptionsOwner {
  OrtSessionOptions* options = nullptr;
  ~SessionOptionsOwner() {
    if (options) g_ort->ReleaseSessionOptions(options);
  }
};

Result<std::vector<std::string>> session_names(OrtSession* session, bool outputs) {
  size_t count = 0;
  OrtStatus* st = outputs ? g_ort->SessionGetOutputCount(session, &count) : g_ort->SessionGetInputCount(session, &count);
  if (st) return fail(take_ort_error(st));
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* s = g_ort->GetAllocatorWithDefaultOptions(&allocator)) return fail(take_ort_error(s));
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    st = outputs ? g_ort->SessionGetOutputName(session, i, allocator, &name)
                 : g_ort->SessionGetInputName(session, i, allocator, &name);
    if (st) return fail(take_ort_error(st));
    names.emplace_back(name);
    if (OrtStatus* s = g_ort->AllocatorFree(allocator, name)) g_ort->ReleaseStatus(s);
  }
  return names;
}

ONNXTensorElementDataType ort_element(TensorElement element) {
  switch (element) {
    case TensorElement::float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case TensorElement::int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case TensorElement::boolean: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    case TensorElement::other: break;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

const char* ort_element_name(ONNXTensorElementDataType t) {
  static constexpr const char* kNames[] = {"undefined", "float32", "uint8",  "int8",      "uint16",     "int16",
                                           "int32",     "int64",   "string", "bool",      "float16",    "float64",
                                           "uint32",    "uint64",  "complex64", "complex128", "bfloat16"};
  auto i = static_cast<std::size_t>(t);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

}  // namespace

std::filesystem::path onnx_runtime_library() { return speech::speech_library_dir() / "libonnxruntime.so"; }

OnnxValue& OnnxValue::operator=(OnnxValue&& other) noexcept {
  if (this != &other) {
    if (value_) g_ort->ReleaseValue(value_);
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

OnnxValue::~OnnxValue() {
  if (value_) g_ort->ReleaseValue(value_);
}

Result<OnnxValue> make_tensor(TensorElement element, std::span<const int64_t> shape, const void* bytes,
                              std::size_t byte_count) {
  const auto& env = voice_environment();
  if (!env) return std::unexpected(env.error());
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* st = g_ort->GetAllocatorWithDefaultOptions(&allocator)) return fail(take_ort_error(st));
  OrtValue* raw = nullptr;
  if (OrtStatus* st = g_ort->CreateTensorAsOrtValue(allocator, shape.data(), shape.size(), ort_element(element), &raw))
    return fail(take_ort_error(st));
  OnnxValue value(raw);
  if (byte_count > 0) {
    void* data = nullptr;
    if (OrtStatus* st = g_ort->GetTensorMutableData(raw, &data)) return fail(take_ort_error(st));
    std::memcpy(data, bytes, byte_count);
  }
  return value;
}

Result<TensorView> read_tensor(const OnnxValue& value) {
  if (!g_ort || !value.get()) return fail("voice state is not a tensor");
  int is_tensor = 0;
  if (OrtStatus* st = g_ort->IsTensor(value.get(), &is_tensor)) return fail(take_ort_error(st));
  if (!is_tensor) return fail("voice state is not a tensor");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* st = g_ort->GetTensorTypeAndShape(value.get(), &info)) return fail(take_ort_error(st));
  std::unique_ptr<OrtTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*)> owner(
      info, [](OrtTensorTypeAndShapeInfo* p) { g_ort->ReleaseTensorTypeAndShapeInfo(p); });
  TensorView view;
  ONNXTensorElementDataType type{};
  size_t dims = 0;
  if (OrtStatus* st = g_ort->GetTensorElementType(info, &type)) return fail(take_ort_error(st));
  if (OrtStatus* st = g_ort->GetDimensionsCount(info, &dims)) return fail(take_ort_error(st));
  view.shape.resize(dims);
  if (OrtStatus* st = g_ort->GetDimensions(info, view.shape.data(), dims)) return fail(take_ort_error(st));
  if (OrtStatus* st = g_ort->GetTensorShapeElementCount(info, &view.count)) return fail(take_ort_error(st));
  view.element_name = ort_element_name(type);
  view.element = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT  ? TensorElement::float32
                 : type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ? TensorElement::int64
                 : type == ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL  ? TensorElement::boolean
                                                               : TensorElement::other;
  if (view.count > 0) {
    void* data = nullptr;
    if (OrtStatus* st = g_ort->GetTensorMutableData(value.get(), &data)) return fail(take_ort_error(st));
    view.data = data;
  }
  return view;
}

OnnxSession::~OnnxSession() {
  if (session_) g_ort->ReleaseSession(session_);
}

Result<std::vector<NamedValue>> OnnxSession::run(std::span<const NamedValue* const> inputs) {
  std::vector<const char*> in_names;
  std::vector<const OrtValue*> in_values;
  for (const NamedValue* input : inputs) {
    in_names.push_back(input->name.c_str());
    in_values.push_back(input->value.get());
  }
  std::vector<const char*> out_names;
  for (const auto& name : outputs_) out_names.push_back(name.c_str());
  std::vector<OrtValue*> out_values(outputs_.size(), nullptr);
  if (OrtStatus* st = g_ort->Run(session_, nullptr, in_names.data(), in_values.data(), in_values.size(),
                                 out_names.data(), out_names.size(), out_values.data())) {
    for (OrtValue* v : out_values) {
      if (v) g_ort->ReleaseValue(v);
    }
    return fail(take_ort_error(st));
  }
  std::vector<NamedValue> results;
  for (std::size_t i = 0; i < outputs_.size(); ++i) results.push_back({outputs_[i], OnnxValue(out_values[i])});
  return results;
}

Result<std::unique_ptr<OnnxSession>> open_onnx_session(const std::filesystem::path& model, unsigned threads) {
  const auto& env = voice_environment();
  if (!env) return std::unexpected(env.error());
  SessionOptionsOwner options;
  if (OrtStatus* st = g_ort->CreateSessionOptions(&options.options))
    return failf("voice model failed to open: {}", take_ort_error(st));
  if (OrtStatus* st = g_ort->SetIntraOpNumThreads(options.options, static_cast<int>(threads)))
    return fail(take_ort_error(st));
  if (OrtStatus* st = g_ort->SetInterOpNumThreads(options.options, 1)) return fail(take_ort_error(st));
  if (OrtStatus* st = g_ort->DisableMemPattern(options.options)) return fail(take_ort_error(st));
  if (OrtStatus* st = g_ort->SetSessionGraphOptimizationLevel(options.options, ORT_ENABLE_ALL))
    return fail(take_ort_error(st));
  // The CPU provider without its arena; a failure here leaves the runtime's own CPU default.
  if (env->runtime.append_cpu_provider) {
    if (OrtStatus* st = env->runtime.append_cpu_provider(options.options, 0)) g_ort->ReleaseStatus(st);
  }
  std::error_code ec;
  if (!std::filesystem::exists(model, ec))
    return failf("voice model failed to open: File at `{}` does not exist", model.string());
  auto session = std::unique_ptr<OnnxSession>(new OnnxSession());
  if (OrtStatus* st = g_ort->CreateSession(env->env, model.c_str(), options.options, &session->session_))
    return failf("voice model failed to open: {}", take_ort_error(st));
  auto ins = session_names(session->session_, false);
  if (!ins) return std::unexpected(ins.error());
  auto outs = session_names(session->session_, true);
  if (!outs) return std::unexpected(outs.error());
  session->inputs_ = std::move(*ins);
  session->outputs_ = std::move(*outs);
  return session;
}

Result<std::string> first_output_name(const OnnxSession& session) {
  if (session.output_names().empty()) return fail("voice model has no output");
  return session.output_names().front();
}

Result<const OnnxValue*> output_named(const std::vector<NamedValue>& results, std::string_view name) {
  for (const auto& r : results) {
    if (r.name == name && r.value.get()) return &r.value;
  }
  return fail("voice model gave nothing");
}

}  // namespace pellakin::desktop::voice::clone
