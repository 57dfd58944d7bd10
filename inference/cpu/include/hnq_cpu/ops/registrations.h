// One registration function per CPU execution family.
#pragma once

namespace hnq {

// Adds the CPU executions' factories to the registry that cpu_backend.h declares, where they are
// looked up by op type. The functions take no arguments and return nothing, so a caller gets no
// sign of whether a registration took effect.
void registerCPUScaleFactory();
void registerCPUBinaryFactory();
void registerCPUPluginFactory();
void registerCPUUnaryFactory();
void registerCPUReluFactory();
void registerCPURelu6Factory();
void registerCPURasterFactory();
void registerCPUEltwiseFactory();
void registerCPUPoolFactory();
void registerCPUReductionFactory();
void registerCPUSoftmaxFactory();
void registerCPUArgMaxFactory();
void registerCPUCastFactory();
void registerCPUNormalizationFactories();
void registerCPUGeneratorFactories();
void registerCPUSelectionFactories();
void registerCPUInterpFactory();
void registerCPUTopKV2Factory();
void registerCPUGridSampleFactory();
void registerCPUCropAndResizeFactory();
void registerCPUROIPoolingFactory();
void registerCPUROIAlignFactory();
void registerCPUNonMaxSuppressionV2Factory();
// Serves model ops only; the ImageProcess class gets its execution from
// createImageProcessExecution, with no back end or op type lookup.
void registerCPUImageProcessFactory();
void registerCPUDetectionFactories();
void registerCPUProposalFactory();
void registerCPURNNSequenceGRUFactory();
// FloatToInt8, Int8ToFloat, Dequantize, EltwiseInt8, PoolInt8 and the
// TensorFlow-style uint8 ops.
void registerCPUQuantizedFactories();

}  // namespace hnq
