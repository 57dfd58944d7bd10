#include <android/log.h>

#include <map>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/conv/convolution.h"
#include "hnq_cpu/ops/registrations.h"

namespace hnq {

namespace {

std::map<int, const ExecutionFactory*>*& registry() {
  static std::map<int, const ExecutionFactory*>* r = nullptr;
  return r;
}

class PluginFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const ModelOp*,
                      Backend*) const override {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                        "Plugin is not supported. Please recompile with `HNQ_WITH_PLUGIN` enabled.");
    return nullptr;
  }
};

}  // namespace

bool registerCPUExecutionFactory(int opType, const ExecutionFactory* factory) {
  if (registry() == nullptr) registry() = new std::map<int, const ExecutionFactory*>();
  if (!registry()->emplace(opType, factory).second) {
    __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Error: %d type has be added\n", opType);
    return false;
  }
  return true;
}

const ExecutionFactory* findCPUExecutionFactory(int opType) {
  if (registry() == nullptr) return nullptr;
  auto it = registry()->find(opType);
  return it == registry()->end() ? nullptr : it->second;
}

size_t cpuExecutionFactoryCount() { return registry() == nullptr ? 0 : registry()->size(); }

void registerCPUPluginFactory() {
  static const PluginFactory factory;
  registerCPUExecutionFactory(OpType_Plugin, &factory);
}

void registerCPUExecutionFactories() {
  if (registry() == nullptr) registry() = new std::map<int, const ExecutionFactory*>();
  // The fixed registration order; each execution family joins its row as it
  // is built.
  registerCPUScaleFactory();       // 4: Scale
  registerCPUBinaryFactory();      // 22: BinaryOp
  registerCPUPluginFactory();      // 27: Plugin
  registerCPUUnaryFactory();       // 32: UnaryOp
  registerCPUReluFactory();        // 34, 35: ReLU, PReLU
  registerCPURelu6Factory();       // 36: ReLU6
  registerCPURasterFactory();      // 49: Raster
  registerCPUEltwiseFactory();     // 58: Eltwise
  registerCPUArgMaxFactory();      // ArgMax, ArgMin
  registerCPUCastFactory();        // Cast
  registerCPUPoolFactory();        // Pooling
  registerCPUReductionFactory();   // Reduction
  registerCPUSoftmaxFactory();     // Softmax
  registerCPUNormalizationFactories();  // InstanceNorm, Moments, LayerNorm
  registerCPUGeneratorFactories();      // Range, OneHot, LinSpace, RandomUniform, RandomNormal
  registerCPUSelectionFactories();      // Unique, Segment, Where, MatrixBandPart, UnravelIndex, ScatterNd, Select, SetDiff1D
  // Resampling, region and selection ops.
  registerCPUInterpFactory();         // 35: Interp
  registerCPUTopKV2Factory();         // 99: TopKV2
  registerCPUGridSampleFactory();     // 604: GridSample
  registerCPUCropAndResizeFactory();  // 15: CropAndResize
  registerCPUROIPoolingFactory();     // 76: ROIPooling
  registerCPUROIAlignFactory();       // 143: ROIAlign
  registerCPUNonMaxSuppressionV2Factory();  // 42: NonMaxSuppressionV2
  registerCPUImageProcessFactory();         // 16: ImageProcess
  registerCPUDetectionFactories();          // 20, 116: DetectionOutput, DetectionPostProcess
  registerCPUProposalFactory();             // 51: Proposal
  registerCPURNNSequenceGRUFactory();       // 105: RNNSequenceGRU
  registerCPUQuantizedFactories();          // 517, 514, 19, 518, 516, 96, 55, 1, 52, 58, 56, 62
  // The convolution and matrix-product rows (12, 13, 17, 18, 39) keep their
  // own list.
  registerCPUConvolutionFamily();
}

}  // namespace hnq
