#pragma once
// The part of ONNX Runtime's C interface that this program calls. The runtime ships without its
// header, so the function table is declared here in the runtime's own order (version 17 of the
// table, append-only since); slots we never call are placeholders that keep the offsets.
#include <cstddef>
#include <cstdint>

extern "C" {

struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtAllocator;

enum OrtLoggingLevel { ORT_LOGGING_LEVEL_VERBOSE, ORT_LOGGING_LEVEL_INFO, ORT_LOGGING_LEVEL_WARNING,
                       ORT_LOGGING_LEVEL_ERROR, ORT_LOGGING_LEVEL_FATAL };
enum GraphOptimizationLevel { ORT_DISABLE_ALL = 0, ORT_ENABLE_BASIC = 1, ORT_ENABLE_EXTENDED = 2, ORT_ENABLE_ALL = 99 };
enum OrtAllocatorType { OrtInvalidAllocator = -1, OrtDeviceAllocator = 0, OrtArenaAllocator = 1 };
enum OrtMemType { OrtMemTypeCPUInput = -2, OrtMemTypeCPUOutput = -1, OrtMemTypeDefault = 0 };
enum ONNXType { ONNX_TYPE_UNKNOWN, ONNX_TYPE_TENSOR, ONNX_TYPE_SEQUENCE, ONNX_TYPE_MAP, ONNX_TYPE_OPAQUE,
                ONNX_TYPE_SPARSETENSOR, ONNX_TYPE_OPTIONAL };
enum ONNXTensorElementDataType {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64, ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16,
};

using OrtUnused = void*;

struct OrtApi {
  OrtUnused CreateStatus;                                                          // 0
  OrtUnused GetErrorCode;
  const char* (*GetErrorMessage)(const OrtStatus*);
  OrtStatus* (*CreateEnv)(OrtLoggingLevel, const char* logid, OrtEnv** out);
  OrtUnused CreateEnvWithCustomLogger;
  OrtUnused EnableTelemetryEvents;                                                 // 5
  OrtStatus* (*DisableTelemetryEvents)(const OrtEnv*);
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* model_path, const OrtSessionOptions*, OrtSession** out);
  OrtUnused CreateSessionFromArray;
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                    const OrtValue* const* inputs, size_t input_len, const char* const* output_names,
                    size_t output_names_len, OrtValue** outputs);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);                    // 10
  OrtUnused SetOptimizedModelFilePath;
  OrtUnused CloneSessionOptions;
  OrtUnused SetSessionExecutionMode;
  OrtUnused EnableProfiling;
  OrtUnused DisableProfiling;                                                      // 15
  OrtUnused EnableMemPattern;
  OrtStatus* (*DisableMemPattern)(OrtSessionOptions*);
  OrtUnused EnableCpuMemArena;
  OrtUnused DisableCpuMemArena;
  OrtUnused SetSessionLogId;                                                       // 20
  OrtUnused SetSessionLogVerbosityLevel;
  OrtUnused SetSessionLogSeverityLevel;
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, GraphOptimizationLevel);
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int);
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int);                   // 25
  OrtUnused CreateCustomOpDomain;
  OrtUnused CustomOpDomain_Add;
  OrtUnused AddCustomOpDomain;
  OrtUnused RegisterCustomOpsLibrary;
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, size_t* out);             // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, size_t* out);
  OrtUnused SessionGetOverridableInitializerCount;
  OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession*, size_t index, OrtTypeInfo** out);
  OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession*, size_t index, OrtTypeInfo** out);
  OrtUnused SessionGetOverridableInitializerTypeInfo;                              // 35
  OrtStatus* (*SessionGetInputName)(const OrtSession*, size_t index, OrtAllocator*, char** out);
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, size_t index, OrtAllocator*, char** out);
  OrtUnused SessionGetOverridableInitializerName;
  OrtUnused CreateRunOptions;
  OrtUnused RunOptionsSetRunLogVerbosityLevel;                                     // 40
  OrtUnused RunOptionsSetRunLogSeverityLevel;
  OrtUnused RunOptionsSetRunTag;
  OrtUnused RunOptionsGetRunLogVerbosityLevel;
  OrtUnused RunOptionsGetRunLogSeverityLevel;
  OrtUnused RunOptionsGetRunTag;                                                   // 45
  OrtUnused RunOptionsSetTerminate;
  OrtUnused RunOptionsUnsetTerminate;
  OrtStatus* (*CreateTensorAsOrtValue)(OrtAllocator*, const int64_t* shape, size_t shape_len,
                                       ONNXTensorElementDataType, OrtValue** out);
  OrtUnused CreateTensorWithDataAsOrtValue;
  OrtStatus* (*IsTensor)(const OrtValue*, int* out);                              // 50
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);
  OrtUnused FillStringTensor;
  OrtUnused GetStringTensorDataLength;
  OrtUnused GetStringTensorContent;
  OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out);  // 55
  OrtStatus* (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo*, ONNXType* out);
  OrtUnused CreateTensorTypeAndShapeInfo;
  OrtUnused SetTensorElementType;
  OrtUnused SetDimensions;
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, ONNXTensorElementDataType* out);  // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, size_t* out);
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, int64_t* values, size_t values_length);
  OrtUnused GetSymbolicDimensions;
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, size_t* out);
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);  // 65
  OrtUnused GetTypeInfo;
  OrtStatus* (*GetValueType)(const OrtValue*, ONNXType* out);
  OrtUnused CreateMemoryInfo;
  OrtUnused CreateCpuMemoryInfo;
  OrtUnused CompareMemoryInfo;                                                     // 70
  OrtUnused MemoryInfoGetName;
  OrtUnused MemoryInfoGetId;
  OrtUnused MemoryInfoGetMemType;
  OrtUnused MemoryInfoGetType;
  OrtUnused AllocatorAlloc;                                                        // 75
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);
  OrtUnused AllocatorGetInfo;
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  OrtUnused AddFreeDimensionOverride;
  OrtUnused GetValue;                                                              // 80
  OrtUnused GetValueCount;
  OrtUnused CreateValue;
  OrtUnused CreateOpaqueValue;
  OrtUnused GetOpaqueValue;
  OrtUnused KernelInfoGetAttribute_float;                                          // 85
  OrtUnused KernelInfoGetAttribute_int64;
  OrtUnused KernelInfoGetAttribute_string;
  OrtUnused KernelContext_GetInputCount;
  OrtUnused KernelContext_GetOutputCount;
  OrtUnused KernelContext_GetInput;                                                // 90
  OrtUnused KernelContext_GetOutput;
  void (*ReleaseEnv)(OrtEnv*);
  void (*ReleaseStatus)(OrtStatus*);
  OrtUnused ReleaseMemoryInfo;
  void (*ReleaseSession)(OrtSession*);                                             // 95
  void (*ReleaseValue)(OrtValue*);
  OrtUnused ReleaseRunOptions;
  void (*ReleaseTypeInfo)(OrtTypeInfo*);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                               // 100
};

struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();
using OrtAppendCpuProviderFn = OrtStatus* (*)(OrtSessionOptions*, int use_arena);

}  // extern "C"
