#pragma once
// Voice models run by ONNX Runtime on the processor: the one environment of the process, model
// sessions with fixed settings, and tensors passed in and read back by name.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/core/result.hpp"

struct OrtValue;
struct OrtSession;

namespace pellakin::desktop::voice::clone {

enum class TensorElement { float32, int64, boolean, other };

// An owned runtime value.
class OnnxValue {
 public:
  OnnxValue() = default;
  explicit OnnxValue(OrtValue* value) : value_(value) {}
  OnnxValue(OnnxValue&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  OnnxValue& operator=(OnnxValue&& other) noexcept;
  ~OnnxValue();
  OrtValue* get() const { return value_; }

 private:
  OrtValue* value_ = nullptr;
};

// What a tensor holds; `data` points into the value and lives as long as it does.
struct TensorView {
  TensorElement element = TensorElement::other;
  std::string element_name;  // "float32", "float16", ...
  std::vector<int64_t> shape;
  const void* data = nullptr;
  std::size_t count = 0;
};

// A tensor of the given type and shape holding a copy of `bytes` (element size × element count).
Result<OnnxValue> make_tensor(TensorElement element, std::span<const int64_t> shape, const void* bytes,
                              std::size_t byte_count);
// Fails with "voice state is not a tensor" for other values, else with the runtime's text.
Result<TensorView> read_tensor(const OnnxValue& value);

struct NamedValue {
  std::string name;
  OnnxValue value;
};

class OnnxSession {
 public:
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // Runs with named inputs and answers every declared output, in declaration order.
  Result<std::vector<NamedValue>> run(std::span<const NamedValue* const> inputs);

 private:
  friend Result<std::unique_ptr<OnnxSession>> open_onnx_session(const std::filesystem::path&, unsigned);
  OnnxSession() = default;
  OrtSession* session_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

// Opens a model with the voice models' settings (CPU only, `threads` intra-op threads, one
// inter-op thread, no memory patterns, all graph optimisations).
Result<std::unique_ptr<OnnxSession>> open_onnx_session(const std::filesystem::path& model, unsigned threads);

// The session's first output, or "voice model has no output".
Result<std::string> first_output_name(const OnnxSession& session);

// The value named `name` among a run's results, or "voice model gave nothing".
Result<const OnnxValue*> output_named(const std::vector<NamedValue>& results, std::string_view name);

// The runtime library: `libonnxruntime.so` in the speech library folder.
std::filesystem::path onnx_runtime_library();

}  // namespace pellakin::desktop::voice::clone
