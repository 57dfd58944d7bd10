// The converter registry (one factory per engine op type) and the load-time
// registration of the NPU runtime and of every converter kind.
#include <map>
#include <memory>
#include <mutex>

#include "hnq_npu/hiai_backend.h"
#include "npu_log.h"

namespace hnq {
namespace {

// Owns the factories it accepted; destroyed with the library, so that loading
// and unloading libSRQIV leaves nothing on the heap.
std::map<int32_t, std::unique_ptr<const HiAiConverterFactory>>& registry() {
  // A function-local static is built on first use, so registration during library load works
  // whatever order the source files' globals are initialised in.
  static std::map<int32_t, std::unique_ptr<const HiAiConverterFactory>> table;
  return table;
}

// Local static for the same reason as the table: the first lock may be taken while globals are
// still being initialised.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// The lock covers both the check and the insertion, so two threads cannot both find a type free.
bool registerHiAiConverterFactory(int32_t opType, const HiAiConverterFactory* factory) {
  std::lock_guard<std::mutex> lock(registryMutex());
  // This test must come before the unique_ptr below is made. A unique_ptr whose insertion was
  // refused would delete the factory on its way out, while the caller, told false, still owns it.
  if (registry().count(opType) != 0) {
    NPU_LOGI("Error: %d type has be added\n", opType);
    return false;  // the caller keeps the factory
  }
  registry().emplace(opType, std::unique_ptr<const HiAiConverterFactory>(factory));
  return true;
}

// The pointer stays usable after the lock is released, because entries are neither removed nor
// replaced until the table is destroyed. The registry keeps ownership, so callers must not delete
// it.
const HiAiConverterFactory* findHiAiConverterFactory(int32_t opType) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto found = registry().find(opType);
  return found == registry().end() ? nullptr : found->second.get();
}

// Declared here instead of in the header, since registerHiAiConverters is their caller. A new
// converter kind needs both a declaration here and a call below; without the call its factory is
// not added by this function.
void registerHiAiActivationConverter();
void registerHiAiBinaryOpConverter();
void registerHiAiConcatConverter();
void registerHiAiConvolutionConverter();
void registerHiAiConvolutionDepthwiseConverter();
void registerHiAiDeconvolutionConverter();
void registerHiAiDepthToSpaceConverter();
void registerHiAiEltwiseConverter();
void registerHiAiPoolingConverter();
void registerHiAiReshapeConverter();
void registerHiAiScaleConverter();
void registerHiAiSoftmaxConverter();
void registerHiAiSqueezeConverter();
void registerHiAiTransposeConverter();
void registerHiAiUnaryOpConverter();
void registerHiAiExpandDimsConverter();
void registerHiAiPaddingConverter();
void registerHiAiCastConverter();
void registerHiAiConvertTensorConverter();
void registerHiAiPackConverter();
void registerHiAiSliceConverter();
void registerHiAiStridedSliceConverter();
void registerHiAiSplitConverter();
void registerHiAiSliceTfConverter();
void registerHiAiMatMulConverter();
void registerHiAiInterpConverter();
void registerHiAiReductionConverter();
void registerHiAiArgMaxConverter();
void registerHiAiGatherV2Converter();
void registerHiAiInstanceNormConverter();
void registerHiAiTopKV2Converter();
void registerHiAiConvInt8Converter();
void registerHiAiDepthwiseConvInt8Converter();
void registerHiAiFloatToInt8Converter();
void registerHiAiInt8ToFloatConverter();
void registerHiAiEltwiseInt8Converter();

// If two of these calls register the same op type, the earlier one wins, since the registry keeps
// the first factory. Reordering the calls can therefore change which converter serves a type.
void registerHiAiConverters() {
  registerHiAiActivationConverter();
  registerHiAiBinaryOpConverter();
  registerHiAiConcatConverter();
  registerHiAiConvolutionConverter();
  registerHiAiConvolutionDepthwiseConverter();
  registerHiAiDeconvolutionConverter();
  registerHiAiDepthToSpaceConverter();
  registerHiAiEltwiseConverter();
  registerHiAiPoolingConverter();
  registerHiAiReshapeConverter();
  registerHiAiScaleConverter();
  registerHiAiSoftmaxConverter();
  registerHiAiSqueezeConverter();
  registerHiAiTransposeConverter();
  registerHiAiUnaryOpConverter();
  registerHiAiExpandDimsConverter();
  registerHiAiPaddingConverter();
  registerHiAiCastConverter();
  registerHiAiConvertTensorConverter();
  registerHiAiPackConverter();
  registerHiAiSliceConverter();
  registerHiAiStridedSliceConverter();
  registerHiAiSplitConverter();
  registerHiAiSliceTfConverter();
  registerHiAiMatMulConverter();
  registerHiAiInterpConverter();
  registerHiAiReductionConverter();
  registerHiAiArgMaxConverter();
  registerHiAiGatherV2Converter();
  registerHiAiInstanceNormConverter();
  registerHiAiTopKV2Converter();
  registerHiAiConvInt8Converter();
  registerHiAiDepthwiseConvInt8Converter();
  registerHiAiFloatToInt8Converter();
  registerHiAiInt8ToFloatConverter();
  registerHiAiEltwiseInt8Converter();
}

namespace {
// At library load: the runtime first, then the converters in table order.
struct LoadTimeRegistration {
  // Runs as the constructor of a global object, before any session can ask for a converter, so
  // users of the library need no explicit setup call.
  LoadTimeRegistration() {
    registerHiAiBackendRuntimeFactory();
    registerHiAiConverters();
  }
} loadTimeRegistration;
}  // namespace

}  // namespace hnq
