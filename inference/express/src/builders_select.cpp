// Gathering and selection, ranges and band masks, cosine similarity, grid
// sampling, crop-and-resize, prior boxes, detection ops and image processing.
#include <utility>

#include "builder_util.h"

namespace hnq::express {

using detail::allOutputs;
using detail::opRecord;
using detail::singleOutput;

// Turns each call into one graph node: the arguments fill a parameter record where the op has one,
// opRecord joins it to the op type, and singleOutput or allOutputs ties the op to its input
// variables. allOutputs gets a fixed output count, 2 or 4 here. Inputs are passed on unread except
// in exprRange, which needs an input's info to write the output type into the op. Mode arguments
// outside their range fall back to 0 and do not fail. The functions share no state, so they can be
// called in any order.
VarPtr exprGather(const VarPtr& params, const VarPtr& indices) {
  return singleOutput(opRecord(OpType_Gather), {params, indices});
}

VarPtr exprGatherV2(const VarPtr& params, const VarPtr& indices, const VarPtr& axis) {
  VarList inputs = {params, indices};
  // The axis is optional: with a null axis the node has two inputs, otherwise the axis is the
  // third. The parameter record stays at its defaults either way.
  if (axis != nullptr) inputs.push_back(axis);
  return singleOutput(opRecord(OpType_GatherV2, GatherParamsObject()), inputs);
}

VarPtr exprGatherND(const VarPtr& params, const VarPtr& indices) {
  return singleOutput(opRecord(OpType_GatherND), {params, indices});
}

VarPtr exprSelect(const VarPtr& condition, const VarPtr& x, const VarPtr& y) {
  return singleOutput(opRecord(OpType_Select), {condition, x, y});
}

VarPtr exprWhere(const VarPtr& x) { return singleOutput(opRecord(OpType_Where, OpParams78Object()), {x}); }

// The 2 is the number of output variables of the node. It does not depend on k, which is passed on
// as an unread input.
VarList exprTopKV2(const VarPtr& x, const VarPtr& k) { return allOutputs(opRecord(OpType_TopKV2), {x, k}, 2); }

VarPtr exprSetDiff1D(const VarPtr& x, const VarPtr& y) { return singleOutput(opRecord(OpType_SetDiff1D), {x, y}); }

VarPtr exprRange(const VarPtr& start, const VarPtr& limit, const VarPtr& delta) {
  // The output type is the start's: without its info there is none to write.
  const VariableInfo* info = start != nullptr ? start->info() : nullptr;
  // Only start is tested here; limit and delta are passed on without a look at their types.
  if (info == nullptr) return nullptr;
  OpParams47Object p;
  p.x4 = elementTypeToDataType(info->type);
  return singleOutput(opRecord(OpType_Range, std::move(p)), {start, limit, delta});
}

VarPtr exprMatrixBandPart(const VarPtr& x, const VarPtr& lower, const VarPtr& upper) {
  return singleOutput(opRecord(OpType_MatrixBandPart), {x, lower, upper});
}

VarPtr exprCosineSimilarity(const VarPtr& x1, const VarPtr& x2, const VarPtr& dim) {
  return singleOutput(opRecord(OpType_CosineSimilarity), {x1, x2, dim});
}

VarPtr exprGridSample(const VarPtr& input, const VarPtr& grid, int32_t mode, int32_t padMode, bool alignCorners) {
  GridSampleParamsObject p;
  // Only mode 1 is kept; 0, 2 or -1 all store 0.
  p.sampleMode = int8_t(mode == 1 ? 1 : 0);
  // The test is made on the full int32 before narrowing, so 257 gives 0 and cannot wrap to 1 in
  // the int8 cast. Values 1 and 2 pass unchanged.
  p.paddingMode = int8_t(padMode == 1 || padMode == 2 ? padMode : 0);
  p.alignCorners = alignCorners;
  return singleOutput(opRecord(OpType_GridSample, std::move(p)), {input, grid});
}

VarPtr exprCropAndResize(const VarPtr& image, const VarPtr& boxes, const VarPtr& boxIndices, const VarPtr& cropSize,
                         int32_t method, float extrapolationValue) {
  CropAndResizeParamsObject p;
  p.extrapolationValue = extrapolationValue;
  // The same rule as for the sampling mode: 1 is stored as 1, everything else as 0.
  p.method = int8_t(method == 1 ? 1 : 0);
  return singleOutput(opRecord(OpType_CropAndResize, std::move(p)), {image, boxes, boxIndices, cropSize});
}

VarPtr exprPriorBox(const VarPtr& feature, const VarPtr& image, const std::vector<float>& minSizes,
                    const std::vector<float>& maxSizes, const std::vector<float>& aspectRatios, bool flip, bool clip,
                    const std::vector<float>& variances, int32_t imageHeight, int32_t imageWidth, float stepHeight,
                    float stepWidth, float offset) {
  PriorBoxParamsObject p;
  p.minSizes = minSizes;
  p.maxSizes = maxSizes;
  p.aspectRatios = aspectRatios;
  p.flip = flip;
  p.x14 = clip;
  p.x10 = variances;
  p.x18 = imageHeight;
  p.x16 = imageWidth;
  // The steps arrive as floats but are stored as whole numbers, cut towards zero: 16.0 gives 16,
  // 7.5 gives 7 and 0.5 gives 0. The offset below keeps its fraction.
  p.x22 = int32_t(stepHeight);
  p.x20 = int32_t(stepWidth);
  p.x24 = offset;
  return singleOutput(opRecord(OpType_PriorBox, std::move(p)), {feature, image});
}

VarPtr exprDetectionOutput(const VarPtr& location, const VarPtr& confidence, const VarPtr& priorBoxes,
                           int32_t classCount, bool shareLocation, int32_t backgroundLabel, float nmsThreshold,
                           int32_t nmsTopK, int32_t codeType, bool varianceEncodedInTarget, int32_t keepTopK,
                           float confidenceThreshold, float objectnessScore) {
  DetectionOutputParamsObject p;
  p.numClasses = classCount;                    // slot 4
  // This flag and varianceEncodedInTarget are stored as the integers 1 or 0; the counts, labels
  // and thresholds go in unchanged and without a range check.
  p.x14 = shareLocation ? 1 : 0;                // slot 14
  p.x16 = backgroundLabel;                      // slot 16
  p.nmsThreshold = nmsThreshold;                // slot 6
  p.x8 = nmsTopK;                               // slot 8
  p.x20 = codeType;                             // slot 20
  p.x18 = varianceEncodedInTarget ? 1 : 0;      // slot 18
  p.keepTopK = keepTopK;                        // slot 10
  p.confidenceThreshold = confidenceThreshold;  // slot 12
  p.objectnessScore = objectnessScore;          // slot 22
  return singleOutput(opRecord(OpType_DetectionOutput, std::move(p)), {location, confidence, priorBoxes});
}

VarList exprDetectionPostProcess(const VarPtr& boxes, const VarPtr& scores, const VarPtr& anchors,
                                 int32_t classCount, int32_t maxDetections, int32_t maxClassesPerDetection,
                                 int32_t detectionsPerClass, bool regularNms, float scoreThreshold,
                                 float iouThreshold, const std::vector<float>& boxScales) {
  DetectionPostProcessParamsObject p;
  p.numClasses = classCount;                          // slot 14
  p.maxDetections = maxDetections;                    // slot 4
  p.maxClassesPerDetection = maxClassesPerDetection;  // slot 6
  p.detectionsPerClass = detectionsPerClass;          // slot 8
  p.regularNms = regularNms;                          // slot 16
  p.scoreThreshold = scoreThreshold;                  // slot 10
  p.iouThreshold = iouThreshold;                      // slot 12
  p.boxScales = boxScales;                            // slot 18
  // The node has four output variables whatever maxDetections is; that limit is only a field of
  // the record.
  return allOutputs(opRecord(OpType_DetectionPostProcess, std::move(p)), {boxes, scores, anchors}, 4);
}

VarPtr exprImageProcess(const VarPtr& input, const ImageProcessConfig& config, const float matrix[9],
                        int32_t outputHeight, int32_t outputWidth, int32_t outputChannels, int32_t outputType,
                        uint8_t fillValue) {
  ImageProcessParamsObject p;
  p.filterType = int8_t(config.filterType);
  p.sourceFormat = config.sourceFormat;
  p.destinationFormat = config.destinationFormat;
  p.wrap = int8_t(config.wrap);
  // Four mean and four normal values are copied whatever outputChannels is, and nine for the
  // matrix, so matrix must point to at least nine readable floats.
  p.mean.assign(config.mean, config.mean + 4);
  p.normScale.assign(config.normal, config.normal + 4);
  p.transform.assign(matrix, matrix + 9);
  // The order changes here: the arguments come as height, width, channels, the record wants batch,
  // channels, height, width. A call with 224, 320, 3 stores {1, 3, 224, 320}.
  p.shape = {1, outputChannels, outputHeight, outputWidth};
  p.outputType = outputType;
  // The fill byte goes into a signed field with its bits kept: 255 is stored as -1 and 128 as
  // -128. A reader has to cast back to uint8_t to get the fill value.
  p.paddingValue = int8_t(fillValue);
  return singleOutput(opRecord(OpType_ImageProcess, std::move(p)), {input});
}

}  // namespace hnq::express
