#include "hnq_kernels/core_kernel_table.h"
#include "hnq_kernels/image_kernels.h"
#include "hnq_kernels/int8_kernel_table.h"
#include "hnq_kernels/core_kernels_neon.h"
#include "hnq_kernels/core_kernels_x86.h"
#include "hnq_kernels/pool_kernels.h"
#include "orvia_common/cpu_level.h"

#include <atomic>
#include <mutex>

namespace hnq {

namespace {
std::atomic<const CoreKernelTable*> gTable{nullptr};
// The table initCoreKernelTable built, which selectKernelForms goes back to.
const CoreKernelTable* gChosenTable = nullptr;
std::atomic<bool> gDirectEveryNeon{false};

DirectKernels makeDirectKernels(bool everyNeon) {
  DirectKernels k;
  k.multiplyMatricesElementwiseC4 = multiplyMatricesElementwiseC4;
  k.maxMatricesC4 = maxMatricesC4;
  k.maxFloatC4Blocks = maxFloatC4Blocks;
  k.minFloatC4Blocks = minFloatC4Blocks;
  k.argMaxFloat = argMaxFloat;
  k.argMaxInt32 = argMaxInt32;
  k.expVectorBlocks8 = expVectorBlocks8;
  k.softmaxVector = softmaxVector;
  k.normalizeGrayToC4 = normalizeGrayToC4;
#if defined(__aarch64__)
  everyNeon = true;
#endif
  if (everyNeon) {
    k.multiplyMatricesElementwiseC4 = multiplyMatricesElementwiseC4_neon;
    k.maxMatricesC4 = maxMatricesC4_neon;
    k.maxFloatC4Blocks = maxFloatC4Blocks_neon;
    k.minFloatC4Blocks = minFloatC4Blocks_neon;
    k.argMaxFloat = argMaxFloat_neon;
    k.argMaxInt32 = argMaxInt32_neon;
    k.expVectorBlocks8 = expVectorBlocks8_neon;
    k.softmaxVector = softmaxVector_neon;
    k.normalizeGrayToC4 = normalizeGrayToC4_neon;
  }
  return k;
}
}  // namespace

void initCoreKernelTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives until the process ends; read without locks afterwards.
    CoreKernelTable* t = new CoreKernelTable;
    t->capabilityFlag0 = 0;
    t->capabilityFlag1 = 0;
    t->matMulSingleColumn = matMulSingleColumn;
    t->matMulSingleRow = matMulSingleRow;
    t->packSparseWeights = packSparseWeights;
    t->countSparseBlocks = countSparseBlocks;
    t->floatBytes = 4;
    t->channelPack = 4;
    t->packToNC4HW4Int16 = packToNC4HW4Int16;
    t->unpackFromNC4HW4Int16 = unpackFromNC4HW4Int16;
    t->packNHWCToNC4HW4Int16 = packNHWCToNC4HW4Int16;
    t->unpackNC4HW4ToNHWCInt16 = unpackNC4HW4ToNHWCInt16;
    t->packToNC4HW4Int8 = packToNC4HW4Int8;
    t->unpackFromNC4HW4Int8 = unpackFromNC4HW4Int8;
    t->packNHWCToNC4HW4Int8 = packNHWCToNC4HW4Int8;
    t->unpackNC4HW4ToNHWCInt8 = unpackNC4HW4ToNHWCInt8;
    t->packToNC4HW4 = packToNC4HW4;
    t->unpackFromNC4HW4 = unpackFromNC4HW4;
    t->packNHWCToNC4HW4 = packNHWCToNC4HW4;
    t->unpackNC4HW4ToNHWC = unpackNC4HW4ToNHWC;
    t->strassenCostFactor = 1.5f;
    t->addBiasAndClamp = addBiasAndClamp;
    t->channelScaleBiasC4 = channelScaleBiasC4;
    t->preluPerChannelC4 = preluPerChannelC4;
    t->binaryKernelForOp = binaryKernelForOp;
    t->getMatMulTileShape = getMatMulTileShape;
    t->getSparseMatMulTileShape = getSparseMatMulTileShape;
    t->packLeftMatrix = packLeftMatrix;
    t->packRightMatrix = packRightMatrix;
    t->multiplyPackedTile = multiplyPackedTile;
    t->multiplyPackedTilePartial = multiplyPackedTilePartial;
    t->addMatricesC4 = addMatricesC4;
    t->subtractMatricesC4 = subtractMatricesC4;
    t->combineStrassenProducts = combineStrassenProducts;
    t->copyStridedC4 = copyStridedC4;
    t->accumulateStridedC4 = accumulateStridedC4;
    t->multiplyAddBroadcastC4 = multiplyAddBroadcastC4;
    t->multiplyAddBroadcastRows = multiplyAddBroadcastRows;
    t->depthwiseOutputPixel = depthwiseOutputPixel;
    t->depthwiseOutputRow = depthwiseOutputRow;
    t->depthwise3x3Line = depthwise3x3Line;
    t->depthwise3x3SourceTransform = depthwise3x3SourceTransform;
    t->depthwise3x3Tile = depthwise3x3Tile;
    t->selectSparseMatMul = selectSparseMatMul;
    t->unaryKernelForOp = unaryKernelForOp;
    t->swapRedBlueC4 = swapRedBlueC4;
    t->convertNV21ToRGBA = convertNV21ToRGBA;
    t->convertNV21ToRGB = convertNV21ToRGB;
    t->convertNV21ToBGRA = convertNV21ToBGRA;
    t->convertNV21ToBGR = convertNV21ToBGR;
    t->normalizePixelsC1 = normalizePixelsC1;
    t->normalizePixelsC3 = normalizePixelsC3;
    t->normalizePixelsC4 = normalizePixelsC4;
    t->selectWinogradSourceTransform = selectWinogradSourceTransform;
    t->selectWinogradSourceRowTransform = selectWinogradTileSourceTransform;
    t->chooseWinoDestUnrollTransform = chooseWinoDestUnrollTransform;
    t->gridSampleCoordinates = gridSampleCoordinates;
    t->gridSampleInterpolate = gridSampleInterpolate;
    t->avgPoolC4 = avgPoolC4;
    t->maxPoolC4 = maxPoolC4;
#if defined(__aarch64__)
    // The Advanced SIMD forms replace the portable words that have one.
    installNeonKernels(t);
#else
    // Through SIMDe these twins ran faster here than the portable kernels
    // (the kernel checks' timings: tile product 1.2 to 1.5 x, depthwise rows
    // 1.6 to 1.8 x, bias and clamp about 6 x); they give the same results.
    // The other words keep their portable forms.
    t->multiplyPackedTile = multiplyPackedTile_neon;
    t->multiplyPackedTilePartial = multiplyPackedTilePartial_neon;
#if defined(__x86_64__)
    // With AVX2 the tile product takes eight columns a register, same bits
    // again (kernel benchmark, depths 64 and 288: 2.6 to 2.8 x the NEON
    // form through SIMDe, about 90 GFLOP/s on one core).
    if (cpuHasAvx2()) {
      t->multiplyPackedTile = multiplyPackedTile_avx2;
      t->multiplyPackedTilePartial = multiplyPackedTilePartial_avx2;
    }
#endif
    t->depthwiseOutputRow = depthwiseOutputRow_neon;
    t->addBiasAndClamp = addBiasAndClamp_neon;
    // Measured the same way: the Winograd transforms 1.4 to 3 x (their
    // selectors hand out the NEON forms), max pooling 2.3 to 2.9 x, the grid
    // sampler's coordinates 1.3 x and interpolation 1.0 to 1.25 x. Average
    // pooling (0.9 to 1.5 x) keeps its portable form.
    t->selectWinogradSourceTransform = selectWinogradSourceTransform_neon;
    t->selectWinogradSourceRowTransform = selectWinogradTileSourceTransform_neon;
    t->chooseWinoDestUnrollTransform = chooseWinoDestUnrollTransform_neon;
    t->maxPoolC4 = maxPoolC4_neon;
    t->gridSampleCoordinates = gridSampleCoordinates_neon;
    t->gridSampleInterpolate = gridSampleInterpolate_neon;
#endif
    gChosenTable = t;
    gTable.store(t, std::memory_order_release);
    initInt8KernelTable();
  });
}

#if defined(__x86_64__)
// Compiled for the baseline: it runs before anything wider may.
bool cpuHasAvx2() {
  __builtin_cpu_init();
  return orvia::cpuLevelAllows(orvia::CpuLevel::kAvx2) && __builtin_cpu_supports("avx2");
}
#endif

const CoreKernelTable* getCoreKernelTable() { return gTable.load(std::memory_order_acquire); }

void selectKernelForms(KernelForms forms) {
  initCoreKernelTable();
  // Built on first use, lives until the process ends like the chosen table.
  static const CoreKernelTable* const everyNeon = [] {
    CoreKernelTable* t = new CoreKernelTable(*gChosenTable);
    installNeonKernels(t);
    return t;
  }();
  const bool neon = forms == KernelForms::kEveryNeon;
  gTable.store(neon ? everyNeon : gChosenTable, std::memory_order_release);
  gDirectEveryNeon.store(neon, std::memory_order_release);
  selectInt8KernelForms(neon);
}

const DirectKernels& directKernels() {
  static const DirectKernels chosen = makeDirectKernels(false);
  static const DirectKernels everyNeon = makeDirectKernels(true);
  return gDirectEveryNeon.load(std::memory_order_acquire) ? everyNeon : chosen;
}

}  // namespace hnq
