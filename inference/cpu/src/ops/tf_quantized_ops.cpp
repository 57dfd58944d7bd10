// The TensorFlow-style uint8 operations: convolution, depthwise convolution,
// addition, average and maximum pooling, logistic and softmax.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/ops/run_parts.h"
#include "hnq_kernels/int8_kernel_table.h"
#include "hnq_kernels/quantized_kernels.h"

#include "quantized_ops_shared.h"

namespace hnq {

namespace {

using namespace quantized_ops;

// Runs seven uint8 operations in fixed-point arithmetic. Constructors and onResize turn float
// scales, zero points and tensor extents into integer multipliers, shifts, paddings and loop
// bounds. onExecute then reads only those stored members and the tensor data, so a successful
// onResize for the current shapes must come first. The two convolutions share a base that derives
// the output stage and checks geometry, and they hand their inner loops to the kernel table. Work
// split with runCPUParts writes to separate output regions and uses a scratch slice per part.
// Factories reject missing parameters and are registered at the end.
int32_t zeroPointOf(const QuantizedParam* q, int32_t absent = 0) { return q != nullptr ? q->zeroPoint() : absent; }
// Absent quantisation data gives scale 0, which the convolution and addition code tests before
// dividing by an output scale.
float scaleOf(const QuantizedParam* q) { return q != nullptr ? q->x6() : 0.0f; }

bool isUint8(const Tensor* t) { return t->type == kUInt8; }

// Both the general convolution and the depthwise one over packed uint8 data.
class TfQuantizedConvBase : public Execution {
 protected:
  // Derives what both convolutions need from the parameters alone. The accumulated products are in
  // units of input scale x filter scale, so the output stage multiplies by that product over the
  // output scale: 0.5 x 0.25 / 0.25 gives 0.5. Padding and tensor extents are not known yet and
  // are filled in by onResize.
  TfQuantizedConvBase(Backend* backend, const TfQuantizedConv2DParams* p) : Execution(backend), params_(p) {
    const ConvCommon* c = p->common();
    kernelX_ = c->kernelX(), kernelY_ = c->kernelY();
    strideX_ = c->strideX(), strideY_ = c->strideY();
    dilateX_ = c->dilateX(), dilateY_ = c->dilateY();
    outputCount_ = c->outputCount();
    activation_ = p->x12();
    filterZero_ = zeroPointOf(p->filterQuant());
    inputZero_ = zeroPointOf(p->x28());
    outputZero_ = zeroPointOf(p->x32());
    const float inputScale = scaleOf(p->x28()), filterScale = scaleOf(p->filterQuant());
    const float outputScale = scaleOf(p->x32());
    const float product = inputScale * filterScale;
    // The scale product is rounded to float first and only the division is done in double. Forming
    // the product in double could change the derived multiplier and so the last bit of some
    // outputs.
    const double r = outputScale != 0.0f ? double(product) / double(outputScale) : 0.0;
    makeOutputStage(r, &stage_);
    stage_.outputZeroPoint = outputZero_;
    if (outputScale != 0.0f) {
      quantizedActivationRange(activation_, outputZero_, outputScale, &stage_.activationMin, &stage_.activationMax);
    } else {
      // Without an output scale no activation bound can be converted to output units, so the full
      // byte range is kept.
      stage_.activationMin = 0, stage_.activationMax = 255;
    }
  }

  // Needs readGeometry and the padding to be done first, because the output extents and pads take
  // part. The products are formed in 64 bits so that an oversized stride or dilation is seen here
  // rather than overflowing in the int arithmetic of the execution loops.
  bool geometryValid() const {
    for (int64_t v : {int64_t(kernelX_), int64_t(kernelY_), int64_t(strideX_), int64_t(strideY_), int64_t(dilateX_),
                      int64_t(dilateY_), int64_t(padX_), int64_t(padY_), int64_t(strideX_) * outputWidth_,
                      int64_t(strideY_) * outputHeight_, int64_t(dilateX_) * kernelX_, int64_t(dilateY_) * kernelY_})
      if (!smallValue(v)) return false;
    return kernelX_ >= 1 && kernelY_ >= 1 && strideX_ >= 1 && strideY_ >= 1 && dilateX_ >= 1 && dilateY_ >= 1;
  }

  // Reads the packed geometry; false when the tensors are not packed uint8.
  bool readGeometry(const Tensor* in, const Tensor* out) {
    if (!isUint8(in) || !isUint8(out) || !isPacked(in) || !isPacked(out) || in->dimensionCount != 4 ||
        out->dimensionCount != 4 || in->extent(0) != out->extent(0))
      return false;
    // Extents of a packed tensor are read as batch, channels, height, width. The memory order
    // differs: quads of four channels are outermost, then batches, then pixels.
    batch_ = in->extent(0);
    inputChannels_ = in->extent(1), inputHeight_ = in->extent(2), inputWidth_ = in->extent(3);
    outputHeight_ = out->extent(2), outputWidth_ = out->extent(3);
    // The output channels must equal the count the weights and bias were laid out for in the
    // constructor, since the loops take their channel bounds from that count.
    return out->extent(1) == outputCount_ && smallValue(inputWidth_) && smallValue(inputHeight_) &&
           smallValue(outputWidth_) && smallValue(outputHeight_);
  }

  // Borrowed, not owned. onResize reads it again after construction, so the parameters must
  // outlive the execution.
  const TfQuantizedConv2DParams* params_;
  int kernelX_ = 1, kernelY_ = 1, strideX_ = 1, strideY_ = 1, dilateX_ = 1, dilateY_ = 1, padX_ = 0, padY_ = 0;
  int outputCount_ = 0, activation_ = 0;
  int32_t filterZero_ = 0, inputZero_ = 0, outputZero_ = 0;
  int batch_ = 1, inputChannels_ = 0, inputHeight_ = 0, inputWidth_ = 0, outputHeight_ = 0, outputWidth_ = 0;
  QuantizedOutputStage stage_;
};

// TfQuantizedConv2D: sum over the window of (w - filter zero) x (x - input
// zero) + bias, requantised; padding reads as the input zero point and a
// weight byte 0 counts as 1. The product runs on signed bytes: weights and
// inputs offset by -128, the filter zero point's cross term removed per
// pixel and the remaining constant terms folded into the bias.
class TfQuantizedConv2DExecution : public TfQuantizedConvBase {
 public:
  // Rests on (w - fz)(x - iz) = (w' - wo)(x' - io), where w' and x' are the bytes less 128 and wo,
  // io the zero points less 128. Expanded over N positions this is sum(w'x') - wo sum(x') - io
  // sum(w') + N wo io. Only the first two terms depend on the input; the last two are computed
  // here once per output channel.
  TfQuantizedConv2DExecution(Backend* backend, const TfQuantizedConv2DParams* p) : TfQuantizedConvBase(backend, p) {
    const flatbuffers::Vector<uint8_t>* w = p->weight();
    const int n = outputCount_;
    const size_t count = w->size();
    const size_t taps = size_t(kernelX_) * kernelY_;
    // The input channel count is not stored but follows from the weight size: 1152 weights, 16
    // outputs and a 3 x 3 kernel give 1152 / 16 / 9 = 8. The factory has already refused zero
    // outputs and kernels, which would divide by zero here. The check below catches a size that
    // does not divide evenly.
    inputCount_ = int(count / size_t(n) / taps);
    if (inputCount_ < 1 || taps * inputCount_ * size_t(n) != count) {
      valid_ = false;
      return;
    }
    inputQuads_ = (inputCount_ + 3) / 4;
    // Four input quads make one 16-byte block. With 9 taps and 8 input channels there are 9 x 2 =
    // 18 quads, hence 5 blocks or 80 depth bytes, of which the last 8 are filler.
    blockCount_ = (taps * inputQuads_ + 3) / 4;
    outputQuads_ = (n + 3) / 4;
    weightOffset_ = filterZero_ - 128;
    inputOffset_ = (p->x28() != nullptr ? p->x28()->zeroPoint() : 0) - 128;
    // N counts filler positions too, because the tile product runs over whole blocks. Filler
    // weights equal the weight offset, so w' - wo is 0 there and they add nothing to the final
    // sum, whatever input byte they meet.
    const int64_t constantTerm = int64_t(blockCount_) * 16 * weightOffset_ * inputOffset_;
    // [output quad][block][4 channels][16 depth bytes]; depth byte L of a
    // window is (tap x input quads + quad) x 4 + lane.
    weights_.assign(size_t(outputQuads_) * blockCount_ * 64, int8_t(weightOffset_));
    // Starts as the sum of a filter made of filler only; the loop below swaps in one real weight
    // at a time by adding its difference from the filler.
    std::vector<int64_t> weightSum(size_t(n), int64_t(blockCount_) * 16 * weightOffset_);
    for (int k = 0; k < n; ++k)
      for (size_t pos = 0; pos < taps; ++pos)
        for (int c = 0; c < inputCount_; ++c) {
          // The stored weights run by kernel position, then input channel, then output channel,
          // with the output channel varying fastest.
          const uint8_t v = w->Get(flatbuffers::uoffset_t((pos * inputCount_ + c) * n + k));
          // Bytes 0 and 1 both become -127, so a real weight stays within -127 to 127. The same
          // shifted value must go into weightSum, or the bias correction would no longer match the
          // product.
          const int8_t shifted = v == 0 ? int8_t(-127) : int8_t(int(v) - 128);
          // With 2 input quads, tap 4 and input channel 5 give L = (4 x 2 + 1) x 4 + 1 = 37, which
          // is block 2, byte 5. For output channel 6 and 5 blocks the next line stores it at ((1 x
          // 5 + 2) x 4 + 2) x 16 + 5 = 485. onExecute fills the input column by the same L, so the
          // two formulas must change together.
          const size_t L = (pos * inputQuads_ + size_t(c / 4)) * 4 + size_t(c % 4);
          weights_[((size_t(k / 4) * blockCount_ + L / 16) * 4 + size_t(k % 4)) * 16 + L % 16] = shifted;
          weightSum[size_t(k)] += int64_t(shifted) - weightOffset_;
        }
    // Rounded up to whole quads because the output stage is run on quads; lanes past the last
    // channel keep bias 0.
    bias_.assign(size_t(outputQuads_) * 4, 0);
    for (int k = 0; k < n; ++k) {
      // A missing or short bias reads as 0. The correction cancels for weights equal to the zero
      // point: with one block, weight offset -8, input offset -128 and bias 100, the constant term
      // is 16 x -8 x -128 = 16384, the weight sum is -128, and 100 + 16384 - 16384 leaves 100.
      const int64_t b = p->bias() != nullptr && k < int(p->bias()->size()) ? p->bias()->Get(flatbuffers::uoffset_t(k)) : 0;
      // 32-bit wrap, as the accumulators.
      bias_[size_t(k)] = int32_t(uint32_t(uint64_t(b + constantTerm - weightSum[size_t(k)] * inputOffset_)));
    }
  }

  // Derives the padding from the actual extents, then sizes the work buffers. The buffers depend
  // on the thread count and the output size, so they are rebuilt on each resize.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!readGeometry(inputs[0], outputs[0]) || inputChannels_ != inputCount_)
      return refuse("TfQuantizedConv2D: packed uint8 tensors whose channels match the weights expected");
    const ConvCommon* c = params_->common();
    if (c->kernelX() != 0 || c->kernelY() != 0) {
      const int64_t totalX = int64_t(kernelX_) + int64_t(outputWidth_ - 1) * strideX_ - inputWidth_;
      const int64_t totalY = int64_t(kernelY_) + int64_t(outputHeight_ - 1) * strideY_ - inputHeight_;
      // Pad mode 1 puts the odd pixel of the total before the image, other modes after it. Kernel
      // 3, stride 2, input 10 and output 5 give a total of 3 + 8 - 10 = 1, so the leading pad is 1
      // in mode 1 and 0 otherwise.
      const bool up = c->padMode() == 1;
      // Clamped before narrowing, so that a huge 64-bit total cannot wrap into a small pad that
      // geometryValid would accept.
      padX_ = int(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, up ? (totalX + 1) / 2 : totalX / 2)));
      padY_ = int(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, up ? (totalY + 1) / 2 : totalY / 2)));
    } else {
      padX_ = (outputWidth_ - inputWidth_) / 2;
      padY_ = (outputHeight_ - inputHeight_) / 2;
    }
    if (!geometryValid()) return refuse("TfQuantizedConv2D: kernel, stride, dilation or padding out of range");
    // The unit of work is a tile of four output pixels. A 5 x 5 output has 25 pixels and so 7
    // tiles, and an eighth thread would have nothing to do. The next line keeps one part when the
    // output is empty.
    threads_ = int(std::min<int64_t>((int64_t(outputWidth_) * outputHeight_ + 3) / 4, threadsOf(this)));
    threads_ = std::max(1, threads_);
    // Each part owns a column of 4 pixels x 16 bytes per block and an accumulator of 4 pixels x 4
    // channels per output quad. Because these are members, one execution must not run twice at the
    // same time.
    column_.assign(size_t(threads_) * blockCount_ * 64, 0);
    accumulators_.assign(size_t(threads_) * outputQuads_ * 16, 0);
    return NO_ERROR;
  }

  // Gathers the windows of four output pixels into a column, multiplies it by the weights of all
  // output channels at once, then requantises into the packed output.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const uint8_t* src = inputs[0]->data<uint8_t>();
    uint8_t* dst = outputs[0]->data<uint8_t>();
    const int T = threads_;
    // Bytes of one quad of one image. Quad q of batch b begins at (q x batch + b) planes, which is
    // why the step from quad to quad below is batch x plane.
    const size_t inPlane = size_t(inputWidth_) * inputHeight_ * 4, outPlane = size_t(outputWidth_) * outputHeight_ * 4;
    const int64_t pixels = int64_t(outputWidth_) * outputHeight_;
    const int64_t tiles = (pixels + 3) / 4;
    // With a 1 x 1 window and no padding the image can be read straight into the column. The quad
    // count must be a multiple of 4 so that the blocks hold no filler: 16 channels qualify, 12 do
    // not. Dilation has no effect on a single tap and is not tested.
    const bool fast = kernelX_ == 1 && kernelY_ == 1 && strideX_ == 1 && strideY_ == 1 && padX_ == 0 && padY_ == 0 &&
                      inputQuads_ % 4 == 0;
    runCPUParts(cpuOf(this), T, [&, src, dst](int t) {
      int8_t* column = column_.data() + size_t(t) * blockCount_ * 64;
      int32_t* acc = accumulators_.data() + size_t(t) * outputQuads_ * 16;
      int32_t sums[4] = {0, 0, 0, 0};
      for (int b = 0; b < batch_; ++b) {
        const uint8_t* image = src + size_t(b) * inPlane;  // quad q at + q x batch x inPlane
        // Parts take every T-th tile, so they write different pixels and need no locking.
        for (int64_t tile = t; tile < tiles; tile += T) {
          const int64_t first = tile * 4;
          const size_t count = size_t(std::min<int64_t>(4, pixels - first));
          if (fast) {
            quantizedKernels().tfQuantizedPrepareSource(sums, column, image + size_t(first) * 4, size_t(batch_) * inPlane,
                                     size_t(blockCount_), count, weightOffset_);
          } else {
            // Refilled for each tile, since taps outside the image are skipped below and would
            // otherwise keep bytes of the previous tile. The input offset is the shifted input
            // zero point, so x' - io is 0 at those positions.
            std::fill(column, column + size_t(blockCount_) * 64, int8_t(inputOffset_));
            for (size_t p = 0; p < count; ++p) {
              // Pixels are numbered row by row: at output width 5, pixel 7 is row 1, column 2. A
              // tile may therefore span the end of a row.
              const int oy = int((first + int64_t(p)) / outputWidth_), ox = int((first + int64_t(p)) % outputWidth_);
              const int sy = oy * strideY_ - padY_, sx = ox * strideX_ - padX_;
              for (int ky = 0; ky < kernelY_; ++ky) {
                const int iy = sy + ky * dilateY_;
                if (iy < 0 || iy >= inputHeight_) continue;
                for (int kx = 0; kx < kernelX_; ++kx) {
                  const int ix = sx + kx * dilateX_;
                  if (ix < 0 || ix >= inputWidth_) continue;
                  const size_t pos = size_t(ky) * kernelX_ + kx;
                  for (int q = 0; q < inputQuads_; ++q) {
                    const uint8_t* s = image + size_t(q) * batch_ * inPlane + (size_t(iy) * inputWidth_ + ix) * 4;
                    const size_t L = (pos * inputQuads_ + size_t(q)) * 4;
                    // The column is laid out as block, pixel, 16 depth bytes. L = 36 for pixel 2
                    // lands at 2 x 64 + 32 + 4 = 164. L is a multiple of 4, so the four bytes
                    // copied never cross into another pixel's group.
                    int8_t* d = column + (L / 16) * 64 + 16 * p + L % 16;
                    for (int l = 0; l < 4; ++l) d[l] = int8_t(int(s[l]) - 128);
                  }
                }
              }
            }
            // Computes wo x sum(x') for each pixel, the term that depends on the input and so
            // cannot be folded into the bias. It covers filler bytes as well, matching the
            // product, and all four pixels even when the last tile is shorter. Unsigned arithmetic
            // makes any wrap well defined.
            for (size_t p = 0; p < 4; ++p) {
              uint32_t total = 0;
              for (int blk = 0; blk < blockCount_; ++blk)
                for (int l = 0; l < 16; ++l) total += uint32_t(int32_t(column[size_t(blk) * 64 + 16 * p + size_t(l)]));
              sums[p] = int32_t(uint32_t(weightOffset_) * total);
            }
          }
          // The tile product covers whole blocks and all output quads; the requantise call after
          // it gets the real pixel count, which is 1 for the last tile of a 25-pixel output.
          quantizedKernels().tfQuantizedGemmTile(acc, column, weights_.data(), sums, size_t(blockCount_), 64, size_t(outputQuads_));
          quantizedKernels().tfQuantizedRequantize(dst + size_t(b) * outPlane + size_t(first) * 4, acc, bias_.data(),
                                size_t(outputQuads_), count, size_t(batch_) * outPlane, 64, &stage_);
        }
      }
    });
    // Lanes of the last quad beyond the output channels stay zero.
    for (int k = outputCount_; k % 4 != 0; ++k)
      for (int b = 0; b < batch_; ++b)
        for (int64_t pix = 0; pix < pixels; ++pix) dst[(size_t(k / 4) * batch_ + b) * outPlane + size_t(pix) * 4 + k % 4] = 0;
    return NO_ERROR;
  }

 private:
  int inputCount_ = 0, inputQuads_ = 0, blockCount_ = 0, outputQuads_ = 0;
  int32_t weightOffset_ = 0, inputOffset_ = 0;
  int threads_ = 1;
  // Written by the constructor and only read afterwards, so all parts share it.
  std::vector<int8_t> weights_;
  std::vector<int32_t> bias_;
  std::vector<int8_t> column_;
  std::vector<int32_t> accumulators_;
};

// QuantizedDepthwiseConv2D: one filter per channel; the inner region runs
// the line kernel, the border the clipped pixel kernel.
class QuantizedDepthwiseConv2DExecution : public TfQuantizedConvBase {
 public:
  // Removes the filter zero point from the weights up front and widens them to 16 bits, as the
  // difference of two bytes can reach -255 or 255. The order changes from position, channel to
  // quad, position, lane: with 9 taps, position 2 of channel 5 goes to (1 x 9 + 2) x 4 + 1 = 45.
  // Unused lanes keep weight 0.
  QuantizedDepthwiseConv2DExecution(Backend* backend, const TfQuantizedConv2DParams* p)
      : TfQuantizedConvBase(backend, p) {
    const int count = outputCount_;
    const flatbuffers::Vector<uint8_t>* w = p->weight();
    const size_t taps = size_t(kernelX_) * kernelY_;
    if (count < 1 || kernelX_ < 1 || kernelY_ < 1 || w->size() != taps * size_t(count)) {
      valid_ = false;
      return;
    }
    const int quads = (count + 3) / 4;
    weights_.assign(size_t(quads) * taps * 4, 0);
    for (size_t pos = 0; pos < taps; ++pos)
      for (int c = 0; c < count; ++c)
        weights_[(size_t(c / 4) * taps + pos) * 4 + c % 4] =
            int16_t(int(w->Get(flatbuffers::uoffset_t(pos * count + c))) - filterZero_);
    bias_.assign(size_t(quads) * 4, 0);
    // Channels beyond a short bias keep 0, as they do when it is missing altogether.
    if (p->bias() != nullptr)
      for (int c = 0; c < count && c < int(p->bias()->size()); ++c) bias_[size_t(c)] = p->bias()->Get(flatbuffers::uoffset_t(c));
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!readGeometry(inputs[0], outputs[0]) || inputChannels_ != outputCount_)
      return refuse("QuantizedDepthwiseConv2D: packed uint8 tensors with one filter per channel expected");
    // Half of the total goes before the image, rounded down, and a total below 2 gives no leading
    // pad. Kernel 3, stride 1 and 8 pixels in and out give a total of 2, so the pad is 1.
    const int64_t totalY = int64_t(kernelY_) + int64_t(strideY_) * (outputHeight_ - 1) - inputHeight_;
    const int64_t totalX = int64_t(kernelX_) + int64_t(strideX_) * (outputWidth_ - 1) - inputWidth_;
    padY_ = totalY >= 2 ? int(std::min<int64_t>(totalY / 2, INT32_MAX)) : 0;
    padX_ = totalX >= 2 ? int(std::min<int64_t>(totalX / 2, INT32_MAX)) : 0;
    if (!geometryValid()) return refuse("QuantizedDepthwiseConv2D: kernel, stride, dilation or padding out of range");
    // Finds the output positions whose whole window lies inside the input. For input and output 8,
    // kernel 3, stride 1 and pad 1, position 0 starts at -1 and position 7 ends at 8, so the range
    // is 1 up to but not including 7. It must run after geometryValid, which bounds the int
    // products used here. The range may be empty, but its end is never below its start.
    auto inner = [](int pad, int stride, int kernel, int dilate, int in, int out, int* first, int* end) {
      int f = 0;
      while (f < out && f * stride < pad) ++f;
      int e = f;
      while (e < out && e * stride - pad + (kernel - 1) * dilate < in) ++e;
      *first = f;
      *end = std::max(f, e);
    };
    inner(padX_, strideX_, kernelX_, dilateX_, inputWidth_, outputWidth_, &innerX0_, &innerX1_);
    inner(padY_, strideY_, kernelY_, dilateY_, inputHeight_, outputHeight_, &innerY0_, &innerY1_);
    const int quads = (outputCount_ + 3) / 4;
    // Work is split by channel quad, so more parts than quads would be idle. Each part gets
    // scratch space for one widened input plane.
    parts_ = std::max(1, std::min(quads, threadsOf(this)));
    scratch_.assign(size_t(parts_) * inputHeight_ * inputWidth_ * 4, 0);
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const uint8_t* src = inputs[0]->data<uint8_t>();
    uint8_t* dst = outputs[0]->data<uint8_t>();
    const int quads = (outputCount_ + 3) / 4;
    const size_t inPlane = size_t(inputWidth_) * inputHeight_ * 4, outPlane = size_t(outputWidth_) * outputHeight_ * 4;
    const size_t taps = size_t(kernelX_) * kernelY_;
    // Steps are counted in elements, four per pixel, not in bytes. A horizontal dilation of 2 is a
    // step of 8, and a vertical dilation skips whole input rows. The parts share this block and
    // only read it.
    QuantizedDepthwiseParams dp;
    dp.kernelX = size_t(kernelX_), dp.kernelY = size_t(kernelY_);
    dp.weightRowStep = size_t(kernelX_) * 4;
    dp.dilateXStep = size_t(dilateX_) * 4;
    dp.dilateYStep = size_t(dilateY_) * inputWidth_ * 4;
    dp.sourcePixelStep = size_t(strideX_) * 4;
    dp.stage = stage_;
    const int P = parts_;
    runCPUParts(cpuOf(this), P, [&, src, dst](int t) {
      int16_t* plane = scratch_.data() + size_t(t) * inPlane;
      for (int b = 0; b < batch_; ++b) {
        for (int z = t; z < quads; z += P) {
          // Subtracting the input zero point once per plane makes a padded pixel equal to 0.
          // Border windows can then simply be clipped, since the taps cut off would have added
          // nothing.
          quantizedKernels().widenUint8MinusZero(plane, src + (size_t(z) * batch_ + b) * inPlane, uint8_t(inputZero_ & 0xff),
                              size_t(inputWidth_) * inputHeight_, 1, 0, 0);
          uint8_t* out = dst + (size_t(z) * batch_ + b) * outPlane;
          const int16_t* w = weights_.data() + size_t(z) * taps * 4;
          const int32_t* bias = bias_.data() + size_t(z) * 4;
          // Narrows the kernel range to the taps that fall inside the input and moves both the
          // source and the weight pointer to the first one kept. With pad 1 and kernel 3, output
          // row 0 starts at -1, so kernel rows 1 and 2 remain and the weights begin one row
          // further on.
          auto pixel = [&](int oy, int ox) {
            const int sy = oy * strideY_ - padY_, sx = ox * strideX_ - padX_;
            int ky0 = 0, ky1 = kernelY_, kx0 = 0, kx1 = kernelX_;
            while (ky0 < ky1 && sy + ky0 * dilateY_ < 0) ++ky0;
            while (ky1 > ky0 && sy + (ky1 - 1) * dilateY_ >= inputHeight_) --ky1;
            while (kx0 < kx1 && sx + kx0 * dilateX_ < 0) ++kx0;
            while (kx1 > kx0 && sx + (kx1 - 1) * dilateX_ >= inputWidth_) --kx1;
            uint8_t* o = out + (size_t(oy) * outputWidth_ + ox) * 4;
            // Tested before the source address is formed, because with an empty range that address
            // could lie outside the plane.
            if (ky0 == ky1 || kx0 == kx1) {
              // Nothing of the window inside: the bias alone.
              quantizedKernels().quantizedDepthwisePixel(o, plane, w, 0, 0, &dp, bias);
              return;
            }
            const int16_t* s = plane + (size_t(sy + ky0 * dilateY_) * inputWidth_ + size_t(sx + kx0 * dilateX_)) * 4;
            quantizedKernels().quantizedDepthwisePixel(o, s, w + (size_t(ky0) * kernelX_ + kx0) * 4, size_t(kx1 - kx0),
                                    size_t(ky1 - ky0), &dp, bias);
          };
          for (int oy = 0; oy < outputHeight_; ++oy) {
            // Rows outside the inner range need vertical clipping at all columns, so they go
            // through the pixel path completely.
            const bool innerRow = oy >= innerY0_ && oy < innerY1_;
            if (!innerRow) {
              for (int ox = 0; ox < outputWidth_; ++ox) pixel(oy, ox);
              continue;
            }
            for (int ox = 0; ox < innerX0_; ++ox) pixel(oy, ox);
            if (innerX1_ > innerX0_) {
              // Both start coordinates are non-negative inside the inner region, which the
              // conversions to size_t rely on.
              const int sy = oy * strideY_ - padY_, sx = innerX0_ * strideX_ - padX_;
              quantizedKernels().quantizedDepthwiseLine(out + (size_t(oy) * outputWidth_ + innerX0_) * 4,
                                     plane + (size_t(sy) * inputWidth_ + size_t(sx)) * 4, w,
                                     size_t(innerX1_ - innerX0_), &dp, bias);
            }
            // When the inner range is empty this loop starts where the left border loop stopped,
            // so the two together still cover the row once.
            for (int ox = std::max(innerX0_, innerX1_); ox < outputWidth_; ++ox) pixel(oy, ox);
          }
        }
      }
    });
    return NO_ERROR;
  }

 private:
  std::vector<int16_t> weights_;
  std::vector<int32_t> bias_;
  std::vector<int16_t> scratch_;
  int innerX0_ = 0, innerX1_ = 0, innerY0_ = 0, innerY1_ = 0, parts_ = 1;
};

// Chooses the convolution at compile time. The null and range checks come first because both
// constructors dereference the common block and the weights without testing them; weights of the
// wrong size are left to the constructors, which clear valid_.
template <bool Depthwise>
class TfQuantizedConvFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    const TfQuantizedConv2DParams* p = op->paramsAsTfQuantizedConv2DParams();
    if (p == nullptr || p->common() == nullptr || p->weight() == nullptr || p->common()->outputCount() < 1 ||
        p->common()->kernelX() < 1 || p->common()->kernelY() < 1 || inputs.empty() || outputs.empty())
      return nullptr;
    if (Depthwise) return new QuantizedDepthwiseConv2DExecution(backend, p);
    return new TfQuantizedConv2DExecution(backend, p);
  }
};

// QuantizedAdd: both inputs rescaled to a common 2^20-scaled unit, summed and
// requantised to the output.
class QuantizedAddExecution : public Execution {
 public:
  QuantizedAddExecution(Backend* backend, const QuantizedAddParams* p) : Execution(backend), params_(p) {}

  // Brings both inputs to units of twice the larger scale over 2^20. Scales 0.5 and 0.25 with
  // output scale 0.5 give factors 0.5, 0.25 and 2^-19. Centred inputs 10 and 4 become 5 x 2^20 and
  // 1 x 2^20, and their sum 6 x 2^20 scales to 12, which is 6.0 in output units.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs.size() < 2 || !sameShape(inputs[0], inputs[1]) || !sameShape(inputs[0], outputs[0]) ||
        !isUint8(inputs[0]) || !isUint8(inputs[1]) || !isUint8(outputs[0]))
      return refuse("QuantizedAdd: uint8 inputs and output of one shape expected");
    const QuantizedAddParams* p = params_;
    const float s1 = scaleOf(p->x6()), s2 = scaleOf(p->x8()), so = scaleOf(p->x10());
    negZero1_ = -zeroPointOf(p->x6()), negZero2_ = -zeroPointOf(p->x8());
    outputZero_ = zeroPointOf(p->x10());
    // Doubling the larger scale keeps both input factors at or below one half for positive scales.
    // The sum of two rescaled bytes then stays within 255 x 2^20, well inside 32 bits.
    const double twiceMax = 2.0 * double(std::max(s1, s2));
    int e1 = 0, e2 = 0, eo = 0;
    quantizeMultiplier(twiceMax != 0.0 ? double(s1) / twiceMax : 0.0, &mult1_, &e1);
    quantizeMultiplier(twiceMax != 0.0 ? double(s2) / twiceMax : 0.0, &mult2_, &e2);
    quantizeMultiplier(so != 0.0f ? twiceMax / (double(1 << 20) * double(so)) : 0.0, &multOut_, &eo);
    // The left factors are powers of two below 2^31: exponents above 10 (a
    // scale ratio beyond 2^10) cannot be represented and are refused.
    if (e1 > 10 || e2 > 10 || eo > 30) return refuse("QuantizedAdd: scales out of range");
    // A positive exponent joins the 2^20 scaling as a left factor, a negative one becomes a right
    // shift after the multiplication, so at most one of the two applies for each value.
    left1_ = int32_t(1) << (20 + std::max(e1, 0)), right1_ = std::max(-e1, 0);
    left2_ = int32_t(1) << (20 + std::max(e2, 0)), right2_ = std::max(-e2, 0);
    leftOut_ = int32_t(1) << std::max(eo, 0), rightOut_ = std::max(-eo, 0);
    if (so != 0.0f) {
      quantizedActivationRange(p->x4(), outputZero_, so, &lo_, &hi_);
    } else {
      lo_ = 0, hi_ = 255;
    }
    // One byte count serves all three tensors, which relies on the shape and type checks above.
    bytes_ = int64_t(cpuOf(this)->tensorSize(inputs[0], true));
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const uint8_t* a = inputs[0]->data<uint8_t>();
    const uint8_t* b = inputs[1]->data<uint8_t>();
    uint8_t* d = outputs[0]->data<uint8_t>();
    const int T = threadsOf(this);
    // The step is rounded up: 10 bytes over 4 parts are split 3, 3, 3, 1. A late part may begin
    // past the end, as with 5 bytes over 4 parts, and its loop then does nothing.
    const int64_t n = bytes_, step = (n + T - 1) / T;
    const QuantizedAddExecution* self = this;
    runCPUParts(cpuOf(this), T, [=](int t) {
      const int64_t begin = int64_t(t) * step, end = std::min(n, begin + step);
      for (int64_t i = begin; i < end; ++i) d[i] = self->one(a[i], b[i]);
    });
    return NO_ERROR;
  }

  // Centres and scales both bytes, adds them in the common unit and converts the sum to the output
  // scale. The scaling by 2^20 comes before the rounding multiplications so that their rounding
  // error stays far below one output step.
  uint8_t one(uint8_t x1, uint8_t x2) const {
    // Products wrap in 32 bits as the vector lanes do.
    int32_t a1 = int32_t(uint32_t(int32_t(x1) + negZero1_) * uint32_t(left1_));
    int32_t a2 = int32_t(uint32_t(int32_t(x2) + negZero2_) * uint32_t(left2_));
    a1 = fixedDivPow2(fixedMulHigh(a1, mult1_), right1_);
    a2 = fixedDivPow2(fixedMulHigh(a2, mult2_), right2_);
    const int32_t sum = int32_t(uint32_t(a1) + uint32_t(a2));
    const int32_t scaled = int32_t(uint32_t(sum) * uint32_t(leftOut_));
    // The zero point is added in 64 bits so that the sum cannot overflow before it is clamped,
    // first to the activation range and then to a byte.
    int64_t r = int64_t(fixedDivPow2(fixedMulHigh(scaled, multOut_), rightOut_)) + outputZero_;
    r = std::max<int64_t>(std::min<int64_t>(r, hi_), lo_);
    return uint8_t(std::max<int64_t>(0, std::min<int64_t>(255, r)));
  }

 private:
  const QuantizedAddParams* params_;
  // Input zero points are stored negated, so one() adds them.
  int32_t negZero1_ = 0, negZero2_ = 0, outputZero_ = 0;
  int32_t mult1_ = 0, mult2_ = 0, multOut_ = 0;
  int32_t left1_ = 1, left2_ = 1, leftOut_ = 1;
  int right1_ = 0, right2_ = 0, rightOut_ = 0;
  int32_t lo_ = 0, hi_ = 255;
  int64_t bytes_ = 0;
};

// Checks the parameters only; the number of inputs is checked in onResize.
class QuantizedAddFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    const QuantizedAddParams* p = op->paramsAsQuantizedAddParams();
    if (p == nullptr || p->x6() == nullptr || p->x8() == nullptr || p->x10() == nullptr || outputs.empty())
      return nullptr;
    return new QuantizedAddExecution(backend, p);
  }
};

// Pads of the TensorFlow-style pooling ops: same (computed), valid (none) or
// the explicit fields.
template <typename P>
void tfPoolPads(const P* p, int inW, int inH, int outW, int outH, int* padX, int* padY) {
  // For pad type 2, kernel 3, stride 1 and 8 pixels in and out give a total of 2 and a leading pad
  // of 1. With stride 2 and 4 outputs the total is 3 + 6 - 8 = 1, which halves to 0, leaving the
  // odd pixel at the far edge.
  if (p->padType() == 2) {
    const int64_t dx = int64_t(p->kernelX()) + int64_t(p->strideX()) * (outW - 1) - inW;
    const int64_t dy = int64_t(p->kernelY()) + int64_t(p->strideY()) * (outH - 1) - inH;
    *padX = dx >= 1 ? int(std::min<int64_t>(dx / 2, INT32_MAX)) : 0;
    *padY = dy >= 1 ? int(std::min<int64_t>(dy / 2, INT32_MAX)) : 0;
  } else if (p->padType() == 1) {
    *padX = *padY = 0;
  } else {
    *padX = p->x16(), *padY = p->x18();
  }
}

template <typename P>
bool tfPoolGeometryValid(const P* p, int padX, int padY, int outW, int outH) {
  // Unlike the convolutions, a stride of 0 is accepted; it places all windows at the same
  // position. The products are taken in 64 bits before the range test.
  for (int64_t v : {int64_t(p->kernelX()), int64_t(p->kernelY()), int64_t(p->strideX()), int64_t(p->strideY()),
                    int64_t(padX), int64_t(padY), int64_t(p->strideX()) * outW, int64_t(p->strideY()) * outH})
    if (!smallValue(v)) return false;
  return p->kernelX() >= 1 && p->kernelY() >= 1 && p->strideX() >= 0 && p->strideY() >= 0;
}

class QuantizedAvgPoolExecution : public Execution {
 public:
  QuantizedAvgPoolExecution(Backend* backend, const QuantizedAvgPoolParams* p) : Execution(backend), params_(p) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    if (!isUint8(in) || !isUint8(out) || !isPacked(in) || !isPacked(out) || in->dimensionCount != 4 ||
        out->dimensionCount != 4 || in->extent(0) != out->extent(0) || in->extent(1) != out->extent(1))
      return refuse("QuantizedAvgPool: packed uint8 tensors of one batch and channel count expected");
    // Batches and quads are treated alike as independent planes: 2 images of 10 channels make 2 x
    // 3 = 6 planes.
    planes_ = in->extent(0) * ((in->extent(1) + 3) / 4);
    // Describes one plane as a channel-last image of 1 x height x width x 4; the first and last
    // entries keep their initial values.
    inDims_[1] = in->extent(2), inDims_[2] = in->extent(3);
    outDims_[1] = out->extent(2), outDims_[2] = out->extent(3);
    tfPoolPads(params_, inDims_[2], inDims_[1], outDims_[2], outDims_[1], &padX_, &padY_);
    if (!tfPoolGeometryValid(params_, padX_, padY_, outDims_[2], outDims_[1]))
      return refuse("QuantizedAvgPool: kernel, stride or padding out of range");
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const P& p = *params_;
    const size_t inPlane = size_t(inDims_[1]) * inDims_[2] * 4, outPlane = size_t(outDims_[1]) * outDims_[2] * 4;
    // One packed plane (a quad of one batch) at a time, in the engine's
    // quad-major order.
    for (int plane = 0; plane < planes_; ++plane)
      averagePoolUint8C4(inputs[0]->data<uint8_t>() + plane * inPlane, inDims_, p.strideX(), p.strideY(), padX_,
                         padY_, p.kernelX(), p.kernelY(), p.x12(), p.x10(),
                         outputs[0]->data<uint8_t>() + plane * outPlane, outDims_);
    return NO_ERROR;
  }

 private:
  using P = QuantizedAvgPoolParams;
  const P* params_;
  int32_t inDims_[4] = {1, 0, 0, 4}, outDims_[4] = {1, 0, 0, 4};
  int padX_ = 0, padY_ = 0, planes_ = 0;
};

// Works on channel-last tensors, where the average pooling above needs packed ones, so height and
// width are extents 1 and 2 here.
class QuantizedMaxPoolExecution : public Execution {
 public:
  QuantizedMaxPoolExecution(Backend* backend, const QuantizedMaxPoolParams* p) : Execution(backend), params_(p) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    if (!isUint8(in) || !isUint8(out) || isPacked(in) || isPacked(out) || in->dimensionCount != 4 ||
        out->dimensionCount != 4 || in->extent(0) != out->extent(0) || in->extent(3) != out->extent(3))
      return refuse("QuantizedMaxPool: channel-last uint8 tensors expected");
    tfPoolPads(params_, in->extent(2), in->extent(1), out->extent(2), out->extent(1), &padX_, &padY_);
    if (!tfPoolGeometryValid(params_, padX_, padY_, out->extent(2), out->extent(1)))
      return refuse("QuantizedMaxPool: kernel, stride or padding out of range");
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const int N = in->extent(0), H = in->extent(1), W = in->extent(2), C = in->extent(3);
    const int OH = out->extent(1), OW = out->extent(2);
    const int kx = params_->kernelX(), ky = params_->kernelY(), sx = params_->strideX(), sy = params_->strideY();
    const uint8_t* src = in->data<uint8_t>();
    uint8_t* dst = out->data<uint8_t>();
    for (int b = 0; b < N; ++b)
      for (int oy = 0; oy < OH; ++oy)
        for (int ox = 0; ox < OW; ++ox) {
          const int y0 = oy * sy - padY_, x0 = ox * sx - padX_;
          // Clips the window to the image, so padding never takes part in the maximum. With pad 1
          // and kernel 3, row 0 has y0 = -1 and uses window rows 1 and 2.
          const int r0 = std::max(0, -y0), r1 = std::min(ky, H - y0);
          const int c0 = std::max(0, -x0), c1 = std::min(kx, W - x0);
          uint8_t* o = dst + ((size_t(b) * OH + oy) * OW + ox) * C;
          for (int c = 0; c < C; ++c) {
            // 0 is the smallest uint8 value and so a neutral start; a window entirely outside the
            // image yields 0.
            uint8_t m = 0;
            for (int r = r0; r < r1; ++r)
              for (int q = c0; q < c1; ++q) m = std::max(m, src[((size_t(b) * H + (y0 + r)) * W + (x0 + q)) * C + c]);
            o[c] = m;
          }
        }
    return NO_ERROR;
  }

 private:
  const QuantizedMaxPoolParams* params_;
  int padX_ = 0, padY_ = 0;
};

// Serves operations whose only precondition is that their parameters and tensors are present. The
// getter is a member pointer that returns the matching parameter type, or null, in which case
// nothing is created.
template <typename P, typename E>
class SimpleFactory : public ExecutionFactory {
 public:
  using Getter = const P* (ModelOp::*)() const;
  explicit SimpleFactory(Getter getter) : getter_(getter) {}
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    const P* p = (op->*getter_)();
    if (p == nullptr || inputs.empty() || outputs.empty()) return nullptr;
    return new E(backend, p);
  }

 private:
  Getter getter_;
};

class QuantizedLogisticExecution : public Execution {
 public:
  QuantizedLogisticExecution(Backend* backend, const QuantizedLogisticParams* p) : Execution(backend), params_(p) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!isUint8(inputs[0]) || !sameShape(inputs[0], outputs[0]) || !isUint8(outputs[0]))
      return refuse("QuantizedLogistic: uint8 input and output of one shape expected");
    const QuantizedParam* q = params_->x4();
    // Converts a centred input byte to fixed point with 27 fraction bits. An input scale of 1/16
    // gives 2^23, that is 0.5 x 2^24, so the exponent is 24.
    const double s = double(scaleOf(q)) * double(1 << 27);
    int e = 0;
    quantizeMultiplier(s, &multiplier_, &e);
    // A scale below 2^-28 would shift right: the centred input then never
    // reaches the fixed-point range, so it is refused.
    if (e < 0 || e > 30) return refuse("QuantizedLogistic: input scale out of range");
    leftShift_ = e;
    // The centred input whose shifted value reaches 15 x 2^27, rounded down. For exponent 24 this
    // is 15 x 8 = 120. It depends on the exponent, so it has to follow the range check above.
    radius_ = int32_t(std::floor(15.0 * double(1 << 27) / std::ldexp(1.0, e)));
    zeroPoint_ = zeroPointOf(q);
    // Checked while still signed, because a negative size converted to size_t would become an
    // enormous byte count.
    const int bytes = cpuOf(this)->tensorSize(inputs[0], true);
    if (bytes < 0) return refuse("QuantizedLogistic: negative extent");
    bytes_ = size_t(bytes);
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    logisticUint8(inputs[0]->data<uint8_t>(), bytes_, zeroPoint_, radius_, multiplier_, leftShift_,
                  outputs[0]->data<uint8_t>());
    return NO_ERROR;
  }

 private:
  const QuantizedLogisticParams* params_;
  int32_t multiplier_ = 0, leftShift_ = 0, radius_ = 0, zeroPoint_ = 0;
  size_t bytes_ = 0;
};

class QuantizedSoftmaxExecution : public Execution {
 public:
  QuantizedSoftmaxExecution(Backend* backend, const QuantizedSoftmaxParams* p) : Execution(backend), params_(p) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    if (!isUint8(in) || !sameShape(in, outputs[0]) || !isUint8(outputs[0]) || in->dimensionCount < 1)
      return refuse("QuantizedSoftmax: uint8 input and output of one shape expected");
    // Rows are the innermost dimension of dense data; packed tensors
    // interleave channels and are refused.
    if (isPacked(in)) return refuse("QuantizedSoftmax: packed input not supported");
    // Uses 26 fraction bits, and caps the product at the largest 32-bit value before it is split
    // into multiplier and shift.
    const double x = std::min(double(params_->x4()) * (double(1 << 26) * double(params_->x6())), 2147483647.0);
    int e = 0;
    quantizeMultiplier(x, &multiplier_, &e);
    if (e < 0 || e > 30) return refuse("QuantizedSoftmax: beta x input scale out of range");
    shift_ = e;
    // The negative difference bound in input steps. If the two parameters multiply to 1/16, x is
    // 2^22 and the exponent 23, so the bound is -(31 x 8) = -248.
    diffMin_ = -int32_t(std::floor(31.0 * double(1 << 26) / std::ldexp(1.0, e)));
    const int64_t n = in->elementCount();
    if (n < 0) return refuse("QuantizedSoftmax: negative extent");
    // At least 1, so that an empty innermost dimension does not divide by zero; the element count
    // is then 0 and there are no rows. A 2 x 3 x 10 tensor gives 60 / 10 = 6 rows.
    depth_ = size_t(std::max(1, in->extent(in->dimensionCount - 1)));
    rows_ = size_t(n) / depth_;
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    softmaxUint8(inputs[0]->data<uint8_t>(), rows_, depth_, multiplier_, shift_, diffMin_,
                 outputs[0]->data<uint8_t>());
    return NO_ERROR;
  }

 private:
  const QuantizedSoftmaxParams* params_;
  int32_t multiplier_ = 0, shift_ = 0, diffMin_ = 0;
  size_t rows_ = 0, depth_ = 1;
};

}  // namespace

namespace quantized_ops {

// Factories are registered by address, so they are static and live until the program ends. Calling
// this again registers the same objects.
void registerTfQuantizedFactories() {
  static const TfQuantizedConvFactory<false> tfConv;
  static const TfQuantizedConvFactory<true> tfDepthwise;
  static const QuantizedAddFactory quantizedAdd;
  static const SimpleFactory<QuantizedAvgPoolParams, QuantizedAvgPoolExecution> avgPool(
      &ModelOp::paramsAsQuantizedAvgPoolParams);
  static const SimpleFactory<QuantizedMaxPoolParams, QuantizedMaxPoolExecution> maxPool(
      &ModelOp::paramsAsQuantizedMaxPoolParams);
  static const SimpleFactory<QuantizedLogisticParams, QuantizedLogisticExecution> logistic(
      &ModelOp::paramsAsQuantizedLogisticParams);
  static const SimpleFactory<QuantizedSoftmaxParams, QuantizedSoftmaxExecution> softmax(
      &ModelOp::paramsAsQuantizedSoftmaxParams);
  registerCPUExecutionFactory(OpType_TfQuantizedConv2D, &tfConv);
  registerCPUExecutionFactory(OpType_QuantizedDepthwiseConv2D, &tfDepthwise);
  registerCPUExecutionFactory(OpType_QuantizedAdd, &quantizedAdd);
  registerCPUExecutionFactory(OpType_QuantizedAvgPool, &avgPool);
  registerCPUExecutionFactory(OpType_QuantizedMaxPool, &maxPool);
  registerCPUExecutionFactory(OpType_QuantizedLogistic, &logistic);
  registerCPUExecutionFactory(OpType_QuantizedSoftmax, &softmax);
}

}  // namespace quantized_ops
}  // namespace hnq
