// The one table that fills the geometry rule registry. The order is fixed
// (a later registration of an op type replaces an earlier one); rule families
// join at their place in it as they are built.
#include "hnq_geometry/geometry.h"

namespace hnq {

void registerBroadcastToRule();
void registerBinaryRule();
void registerInnerProductRule();
void registerConvolutionRules();
void registerMatMulRule();
void registerReductionRule();
void registerPoolGradRule();
void registerPooling3DRule();
void registerDepthSpaceRule();
void registerConvertTensorRule();
void registerGatherRules();
void registerCropPaddingRules();
void registerStridedSliceRule();
void registerCumSumRule();
void registerFillRules();
void registerSpaceToBatchRule();
void registerSliceRules();
void registerConcatRule();
void registerPackedLayoutRule();
void registerShapeQueryRules();
void registerTransposeRule();
void registerTileRule();
void registerReshapeRules();
void registerTopKV2Rule();
void registerReverseRules();
void registerCosineSimilarityRule();
void registerSelectRule();
void registerTensorArrayRules();
void registerConv2DBackPropFilterRule();
void registerSpatialProductRule();
void registerConvolution3DRule();
void registerDilation2DRule();
void registerEluRule();
void registerThresholdRule();
void registerLRNRule();
void registerTanHSigmoidRule();
void registerRecurrentRules();

void registerAllGeometryRules() {
  // Shape queries, transpose, tile, reshape, reduction, inner product, top-k
  // and depth-space rearrangement come first.
  registerShapeQueryRules();
  registerTransposeRule();
  registerTileRule();
  registerReshapeRules();
  registerInnerProductRule();
  registerDepthSpaceRule();
  registerBroadcastToRule();
  registerReductionRule();
  registerTopKV2Rule();
  // Layout conversion, cosine similarity, the packed-layout ops, gather,
  // crop and padding, slicing, selection, tensor arrays, reversal, the
  // recurrent ops, the convolution family, cumulative sums, fills, matrix
  // products, pooling gradients, dilation, space-batch rearrangement, 3-D
  // pooling, ELU, threshold, LRN, slices and concatenation follow.
  registerConvertTensorRule();
  registerCosineSimilarityRule();
  registerPackedLayoutRule();
  registerGatherRules();
  registerCropPaddingRules();
  registerStridedSliceRule();
  registerSelectRule();
  registerTensorArrayRules();
  registerReverseRules();
  registerRecurrentRules();
  registerConv2DBackPropFilterRule();
  registerSpatialProductRule();
  registerConvolution3DRule();
  registerConvolutionRules();
  registerCumSumRule();
  registerFillRules();
  registerGatherRules();  // again, as the table has it: these objects stay
  registerMatMulRule();
  registerBinaryRule();
  registerPoolGradRule();
  registerDilation2DRule();
  registerSpaceToBatchRule();
  registerPooling3DRule();
  registerEluRule();
  registerThresholdRule();
  registerLRNRule();
  registerTanHSigmoidRule();
  registerSliceRules();
  registerConcatRule();
}

}  // namespace hnq
