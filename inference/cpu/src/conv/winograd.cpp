// Winograd convolution: every unit x unit output block from an alpha x alpha
// input window through the source transform, alpha^2 channel products on the
// packed tile kernels (12 blocks at a time) and the destination transform.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_cpu/conv/convolution.h"
#include "hnq_cpu/conv/winograd_transform.h"
#include "hnq_cpu/thread_pool.h"
#include "pack_math.h"

namespace hnq {

namespace {
using conv_pack::kPack;
using conv_pack::upDiv;

}  // namespace

// The table's transforms for this size: one axis of B^T (applied to rows,
// then to columns) and A^T for 1 .. alpha columns.
struct WinogradConvolutionExecution::Shared {
  WinogradTileSourceKernel source = nullptr;
  // One axis of B^T for 12 positions at once, written as packed A rows
  // (null when the product's tile shape is not the one it packs for).
  WinogradPackedSourceKernel packed = nullptr;
  WinogradDestKernel dest[9] = {};
};

bool canUseWinograd(const ConvCommon* common) {
  if (common->kernelY() <= 1 || common->kernelX() != common->kernelY()) return false;
  return common->dilateX() == 1 && common->dilateY() == 1 && common->strideX() == 1 &&
         common->strideY() == 1;
}

int bestWinogradUnit(const ConvCommon* common, const Tensor* input, const Tensor* output,
                     int threads, Backend* backend) {
  const int k = common->kernelY();
  const int outW = output->extent(3), outH = output->extent(2), oc = output->extent(1);
  const int ic = input->extent(1);
  int eP, lP, hP;
  static_cast<CPUBackend*>(backend)->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
  const int64_t area = int64_t(outW) * outH;
  const int64_t per = int64_t(eP) * std::max(threads, 1);
  int maxUnit = int(std::sqrt(float((area + per - 1) / per)));
  maxUnit = std::max(2, std::min(8, maxUnit));
  const float directCost = float(double(k) * k * outW * outH * 2.0 * oc * ic);
  int best = 0;
  float bestRatio = 0.0f;
  for (int unit = 2; unit <= maxUnit; ++unit) {
    const int alpha = unit + k - 1;
    if (alpha != 4 && alpha != 6 && alpha != 8) continue;
    const float tiles = float(upDiv(outW, unit)) * float(upDiv(outH, unit));
    const float a2 = float(alpha * alpha);
    const float cost = tiles * (float(2 * alpha - 6) * (a2 * ic + float(unit) * oc * float(alpha + unit)) +
                                2.0f * a2 * float(ic) * float(oc));
    const float ratio = directCost / cost;
    if (ratio > bestRatio) {
      bestRatio = ratio;
      best = unit;
    }
  }
  return bestRatio >= 1.0f ? best : 0;
}

WinogradConvolutionExecution::WinogradConvolutionExecution(const ConvCommon* common, const Tensor* input,
                                         const Tensor* output, Backend* backend,
                                         const float* weights, int weightCount, const float* bias,
                                         int biasCount, int unit)
    : ConvolutionExecutionBase(common, backend), unit_(unit) {
  kind_ = ConvolutionKind::Winograd;
  resource_ = std::make_shared<ConvolutionResource>();
  resource_->backend = backend;
  if (!allocateConvolutionBias(resource_.get(), bias, biasCount)) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Not Enough Memory\n");
    valid_ = false;
    return;
  }
  const int k = common->kernelY();
  alpha_ = unit + k - 1;
  oc_ = biasCount;
  ic_ = oc_ > 0 ? weightCount / oc_ / (k * k) : 0;
  if (ic_ <= 0 || (alpha_ != 4 && alpha_ != 6 && alpha_ != 8)) {
    valid_ = false;
    return;
  }
  WinogradTransformBuilder builder(unit, k, true, 1.0f);
  shared_ = std::make_shared<Shared>();
  const CoreKernelTable* core = cpu()->coreTable();
  shared_->source = core->selectWinogradSourceRowTransform(alpha_, alpha_);
  {
    int eP, lP, hP;
    core->getMatMulTileShape(&eP, &lP, &hP);
    shared_->packed = core->selectWinogradSourceTransform(alpha_, alpha_, eP, lP, core->channelPack);
  }
  core->chooseWinoDestUnrollTransform(shared_->dest, 9, alpha_, unit);
  if (!shared_->source || !shared_->dest[alpha_] || !shared_->dest[unit]) {
    valid_ = false;
    return;
  }
  int eP, lP, hP;
  cpu()->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
  const int a2 = alpha_ * alpha_;
  const int hBlocks = upDiv(oc_, hP);
  const size_t perPosition = size_t(hBlocks) * size_t(ic_) * size_t(hP);
  // Per tile position: output blocks of hP channels, each input channel's
  // hP lanes side by side ([alpha^2][oc / hP][ic][hP], padded lanes 0).
  std::unique_ptr<Tensor> source(
      Tensor::createHost({oc_, ic_, k, k}, kFloat32, const_cast<float*>(weights), DIMENSION_NCHW));
  resource_->weight = builder.allocateTransformedWeight(source.get(), 1, hP, false);
  getTensorDescription(resource_->weight.get())->backend = backend;
  if (size_t(resource_->weight->elementCount()) != perPosition * size_t(a2) ||
      !acquireTensorMemory(backend, resource_->weight.get(), STORAGE_STATIC)) {
    resource_->weight.reset();
    valid_ = false;
    return;
  }
  builder.transformWeight(resource_->weight.get(), source.get(), false);
}

WinogradConvolutionExecution::~WinogradConvolutionExecution() = default;

WinogradConvolutionExecution::WinogradConvolutionExecution(const WinogradConvolutionExecution& source, const ConvCommon* common,
                                         Backend* backend)
    : ConvolutionExecutionBase(common, backend),
      shared_(source.shared_),
      resource_(source.resource_),
      unit_(source.unit_),
      alpha_(source.alpha_),
      ic_(source.ic_),
      oc_(source.oc_) {
  kind_ = ConvolutionKind::Winograd;
}

bool WinogradConvolutionExecution::onClone(Backend* backend, const ModelOp* op, Execution** out) {
  if (!valid_) return false;
  if (out == nullptr) return true;
  // The clone reads its padding and activation from the op it is made for.
  const ConvParams* conv = op != nullptr ? op->paramsAsConvParams() : nullptr;
  if (conv == nullptr || conv->common() == nullptr) return false;
  *out = new WinogradConvolutionExecution(*this, conv->common(), backend);
  return true;
}

ErrorCode WinogradConvolutionExecution::onResize(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs) {
  ConvolutionExecutionBase::onResize(inputs, outputs);
  if (!channelsMatchWeights(inputs[0], outputs[0], ic_, oc_)) return INVALID_VALUE;
  CPUBackend* backend = cpu();
  int eP, lP, hP;
  backend->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
  const int a2 = alpha_ * alpha_;
  const int ocBlocks = upDiv(oc_, kPack);
  const int threads = std::max(1, backend->threadNumber());
  // Per thread: packed sources [q][ic][eP], products [q][ocBlock][eP][4],
  // a window and its intermediate, a destination block.
  perThreadFloats_ = size_t(a2) * ic_ * eP + size_t(a2) * ocBlocks * eP * 4 + size_t(a2) * 8 + size_t(a2) * 48 +
                     size_t(unit_) * unit_ * 4 + 64;
  const int64_t bytes = int64_t(perThreadFloats_) * threads * 4;
  if (bytes > INT32_MAX) return OUT_OF_MEMORY;
  ChunkAllocator* alloc = backend->dynamicAllocator();
  ChunkRef chunk = alloc->acquireChunk(int(bytes), false);
  if (chunk.isNull()) return OUT_OF_MEMORY;
  scratch_ = chunk.address();
  alloc->releaseChunk(chunk);
  return NO_ERROR;
}

ErrorCode WinogradConvolutionExecution::onExecute(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs) {
  CPUBackend* backend = cpu();
  const CoreKernelTable* core = backend->coreTable();
  int eP, lP, hP;
  core->getMatMulTileShape(&eP, &lP, &hP);
  const Tensor* input = inputs[0];
  const Tensor* output = outputs[0];
  const int batch = input->extent(0);
  const int ih = input->extent(2), iw = input->extent(3);
  const int oh = output->extent(2), ow = output->extent(3);
  const int unit = unit_, alpha = alpha_, a2 = alpha * alpha;
  const int ic = ic_, oc = oc_;
  const int icBlocks = upDiv(ic, kPack), ocBlocks = upDiv(oc, kPack);
  const int wUnit = upDiv(ow, unit), hUnit = upDiv(oh, unit);
  const int total = wUnit * hUnit * batch;
  const int tiles = upDiv(total, eP);
  const int threads = std::min(tiles, std::max(1, backend->threadNumber()));
  const float* src = input->data<float>();
  float* dst = output->data<float>();
  const size_t inBlock = size_t(batch) * ih * iw * 4;
  const size_t outBlock = size_t(batch) * oh * ow * 4;
  const float* weights = resource_->weight->data<float>();
  const float* bias = resource_->bias->data<float>();
  const std::vector<float> post = convolutionPostParameters();
  const size_t perPositionWeights = size_t(upDiv(oc, hP)) * ic * hP;
  const Shared& sh = *shared_;
  const int padX = padX_, padY = padY_;
  uint8_t* scratch = scratch_;
  const size_t perThread = perThreadFloats_;
  PackedTileKernel tileKernel = core->multiplyPackedTile;
  PackedTilePartialKernel partialKernel = core->multiplyPackedTilePartial;
  CPUPoolTask task;
  task.partCount = threads;
  task.function = [&](int t) {
    float* base = reinterpret_cast<float*>(scratch) + size_t(t) * perThread;
    float* packed = base;                                   // [q][ic][eP]
    float* products = packed + size_t(a2) * ic * eP;        // [q][ocBlock][eP][4]
    float* window = products + size_t(a2) * ocBlocks * eP * 4;
    float* middle = window + size_t(a2) * 4;
    float* block = middle + size_t(a2) * 4;
    float* lines = block + size_t(unit) * unit * 4;  // [k][r][12 positions][4]
    float transformed[8 * 8 * 4];
    // The window rows of position pos, channel block z: read in place when
    // the window lies inside the input, else staged with zeros around.
    auto windowRows = [&](int pos, int z, size_t* rowStep) -> const float* {
      const int x = pos % wUnit, y = (pos / wUnit) % hUnit, n = pos / (wUnit * hUnit);
      // 64-bit: a model's padding is any int, so the window's origin can
      // lie outside the int range.
      const int64_t sx = int64_t(x) * unit - padX, sy = int64_t(y) * unit - padY;
      const float* plane = src + size_t(z) * inBlock + size_t(n) * ih * iw * 4;
      if (sx >= 0 && sy >= 0 && sx + alpha <= iw && sy + alpha <= ih) {
        *rowStep = size_t(iw) * 4;
        return plane + (size_t(sy) * iw + size_t(sx)) * 4;
      }
      for (int r = 0; r < alpha; ++r) {
        const int64_t yy = sy + r;
        float* wrow = window + size_t(r) * alpha * 4;
        for (int c = 0; c < alpha; ++c) {
          const int64_t xx = sx + c;
          if (yy >= 0 && yy < ih && xx >= 0 && xx < iw)
            std::memcpy(wrow + c * 4, plane + (size_t(yy) * iw + xx) * 4, 16);
          else
            std::memset(wrow + c * 4, 0, 16);
        }
      }
      *rowStep = size_t(alpha) * 4;
      return window;
    };
    // Whole tiles of whole channel blocks: B^T along each window row of the
    // 12 positions into lines (row r's value k of position i at
    // 48 (alpha k + r) + 4 i), then along the rows by the packed transform,
    // which writes the product's A rows of positions m x alpha + k directly.
    const bool packedPath = sh.packed != nullptr && ic % kPack == 0;
    const size_t productStride = size_t(ocBlocks) * eP * 4;
    const size_t params[6] = {size_t(eP) * 4, size_t(ic), size_t(oc), size_t(eP) * 4 * 4, 0, 0};
    for (int tile = t; tile < tiles; tile += threads) {
      const int first = tile * eP;
      const int h = std::min(eP, total - first);
      if (packedPath && h == eP) {
        for (int z = 0; z < icBlocks; ++z) {
          for (int i = 0; i < eP; ++i) {
            size_t rowStep;
            const float* rows = windowRows(first + i, z, &rowStep);
            sh.source(rows, lines + 4 * i, rowStep, 48, 4, size_t(alpha) * 48);
          }
          for (int k = 0; k < alpha; ++k)
            sh.packed(lines + size_t(k) * alpha * 48, packed + (size_t(k) * ic + size_t(z) * kPack) * eP,
                      size_t(alpha) * ic * eP);
        }
      } else {
        for (int i = 0; i < h; ++i)
          for (int z = 0; z < icBlocks; ++z) {
            // B^T along each window row (written transposed: row r's value
            // k at k x alpha + r), then along each of those lines: position
            // m x alpha + k, scattered lane by lane into the A rows.
            size_t rowStep;
            const float* rows = windowRows(first + i, z, &rowStep);
            sh.source(rows, middle, rowStep, 4, 4, size_t(alpha) * 4);
            sh.source(middle, transformed, size_t(alpha) * 4, 4, 4, size_t(alpha) * 4);
            const int lanes = std::min(kPack, ic - z * kPack);
            for (int q = 0; q < a2; ++q) {
              float* row = packed + (size_t(q) * ic + size_t(z) * kPack) * eP + i;
              for (int l = 0; l < lanes; ++l) row[size_t(l) * eP] = transformed[q * 4 + l];
            }
          }
      }
      for (int q = 0; q < a2; ++q) {
        float* c = products + size_t(q) * productStride;
        const float* a = packed + size_t(q) * ic * eP;
        const float* b = weights + size_t(q) * perPositionWeights;
        if (h == eP)
          tileKernel(c, a, b, params, nullptr, nullptr);
        else
          partialKernel(c, a, b, size_t(h), params, nullptr, nullptr);
      }
      for (int i = 0; i < h; ++i) {
        const int pos = first + i;
        const int x = pos % wUnit, y = (pos / wUnit) % hUnit, n = pos / (wUnit * hUnit);
        const int dx = x * unit, dy = y * unit;
        const int rows = std::min(unit, oh - dy), cols = std::min(unit, ow - dx);
        for (int z = 0; z < ocBlocks; ++z) {
          // A^T down each column of the products (unit x alpha values in
          // middle, row u's column b at u x alpha + b), then along the valid
          // rows into a staging block, from which the bias and clamp step
          // writes the valid columns (the output is written once, never
          // read back).
          const float* m = products + size_t(z) * eP * 4 + size_t(i) * 4;
          sh.dest[alpha](m, middle, productStride, 4, size_t(alpha) * productStride, size_t(alpha) * 4);
          sh.dest[rows](middle, block, size_t(alpha) * 4, size_t(unit) * 4, 4, 4);
          const float* bz = bias + z * 4;
          float* o = dst + size_t(z) * outBlock + size_t(n) * oh * ow * 4 + (size_t(dy) * ow + dx) * 4;
          for (int r = 0; r < rows; ++r)
            core->addBiasAndClamp(o + size_t(r) * ow * 4, block + size_t(r) * unit * 4, bz, size_t(cols), 0, 0, 1,
                                  post.data());
        }
      }
    }
  };
  CPUThreadPool::runTask(std::move(task), backend->taskSlot());
  return NO_ERROR;
}

}  // namespace hnq
