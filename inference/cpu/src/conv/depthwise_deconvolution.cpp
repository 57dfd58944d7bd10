// Depthwise convolution, transposed convolution (product into a column
// buffer, then col2im), depthwise transposed convolution, and the registry
// rows of the convolution family.
#include <android/log.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "hnq_core/utils.h"
#include "hnq_model/names.h"
#include "hnq_cpu/conv/convolution.h"
#include "hnq_cpu/thread_pool.h"
#include "pack_math.h"

namespace hnq {

namespace {
using conv_pack::kPack;
using conv_pack::upDiv;
using conv_pack::roundUp;
using conv_pack::tapSpan;

// Splits a job into parts numbered from 0. The bodies in this document step through planes with
// the part count as stride, so the count given here must equal that stride or planes are skipped
// or done twice. Most bodies capture locals by reference, so callers rely on this call not
// returning before the parts are done.
void runParts(const CPUBackend* cpu, int parts, const std::function<void(int)>& body) {
  CPUPoolTask task;
  task.partCount = parts;
  task.function = body;
  CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
}

// Weights [C][ky][kx] -> [C/4][ky x kx][4], padding lanes zero.
std::shared_ptr<Tensor> packDepthwiseWeights(CPUBackend* cpu, const float* weights, int channels,
                                             int area) {
  // The channel count is rounded up to whole blocks of 4: 6 channels with a 3x3 kernel take 8 * 9
  // = 72 floats.
  std::shared_ptr<Tensor> t = makeBackendTensor(cpu, {roundUp(channels, kPack) * area}, STORAGE_STATIC);
  if (!t) return nullptr;
  // Clearing first is what makes the lanes past the last channel zero, since the source has no
  // values for them. The trailing 4 is the size of a float.
  std::memset(t->host, 0, size_t(roundUp(channels, kPack)) * area * 4);
  const int32_t offsets[2] = {area, area};
  cpu->coreTable()->packToNC4HW4(t->host, weights, size_t(area), size_t(channels), offsets);
  return t;
}

// What a depthwise execution says about the op it runs, kept by value: the
// model's buffer may be released while the session lives.
struct DepthwiseOpLabel {
  std::string type;
  std::string name;
  // Copies the strings out of the op. An op without a name gets an empty one, so the messages can
  // print it without a null check.
  void set(const ModelOp* op) {
    type = opTypeName(op->type());
    name = op->name() != nullptr ? op->name()->str() : std::string();
  }
};

// A depthwise op computes output channel c from input channel c alone, with
// the weights and bias of channel c: input, output and weights must have the
// same channel count. One with a channel multiplier (each input channel
// giving several outputs) would read planes past the end of its input and
// weights, so it is refused here, with the reason.
bool depthwiseChannelsAgree(const DepthwiseOpLabel& label, const Tensor* input, const Tensor* output,
                            int weightChannels) {
  // The type test comes first because the plans read both tensors as floats. It also reports under
  // the op's type, so the label should be set before the first resize.
  if (!floatTensors(label.type.c_str(), input, output)) return false;
  const int in = input->extent(1), out = output->extent(1);
  if (in != out) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                        "%s \"%s\": %d input channels give %d output channels: a depthwise channel multiplier "
                        "is not supported (output channels must equal input channels)\n",
                        label.type.c_str(), label.name.c_str(), in, out);
    return false;
  }
  // The bias and weight buffers were sized for weightChannels. A tensor with more channels would
  // index past them, and one with fewer does not fit the model either, so only equality passes.
  if (weightChannels != in) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                        "%s \"%s\": weights and bias for %d channels on a tensor of %d channels\n",
                        label.type.c_str(), label.name.c_str(), weightChannels, in);
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- depthwise

class CPUConvolutionDepthwise : public ConvolutionExecutionBase {
 public:
  // Packs the weights once, so the caller's weight and bias arrays are only needed during
  // construction. A constructor cannot return an error, so failures are recorded by clearing
  // valid_.
  CPUConvolutionDepthwise(const ConvCommon* common, Backend* backend, const float* weights,
                          int weightCount, const float* bias, int biasCount)
      : ConvolutionExecutionBase(common, backend) {
    kind_ = ConvolutionKind::Depthwise;
    resource_ = std::make_shared<ConvolutionResource>();
    resource_->backend = backend;
    // The channel count is taken from the length of the bias, not from the op's output count. The
    // weights must then hold at least channels x kernel area values.
    channels_ = biasCount;
    const int area = kernelAreaOf(common);
    // The product is formed in 64 bits, so a large kernel area cannot wrap around and pass the
    // size test.
    if (channels_ <= 0 || area <= 0 || int64_t(weightCount) < int64_t(channels_) * area) {
      valid_ = false;
      return;
    }
    resource_->weight = packDepthwiseWeights(cpu(), weights, channels_, area);
    if (!resource_->weight) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "Error for alloc memory for CPUConvolutionDepthwise\n");
      valid_ = false;
      return;
    }
    if (!allocateConvolutionBias(resource_.get(), bias, biasCount)) valid_ = false;
  }

  // Without weights: they come with every run (the multi-input form).
  CPUConvolutionDepthwise(const ConvCommon* common, Backend* backend) : ConvolutionExecutionBase(common, backend) {
    // channels_ stays 0 and the resource holds neither weight nor bias here. Whoever uses this
    // form must fill them in before onResize, which dereferences both.
    kind_ = ConvolutionKind::Depthwise;
    resource_ = std::make_shared<ConvolutionResource>();
    resource_->backend = backend;
  }

  // The constructor does not see the op, so the creators call this right after construction.
  // onResize uses the label in its error messages.
  void setLabel(const ModelOp* op) { label_.set(op); }

  // A clone shares the packed weights and the bias; its run plan is made at
  // its own resize.
  bool onClone(Backend* backend, const ModelOp* op, Execution** out) override {
    if (!valid_) return false;
    // A null out asks only whether cloning is possible. The answer comes before the op's
    // parameters are looked at.
    if (out == nullptr) return true;
    const ConvParams* conv = op != nullptr ? op->paramsAsConvParams() : nullptr;
    if (conv == nullptr || conv->common() == nullptr) return false;
    // The constructor without weights avoids packing again. The empty resource it makes is
    // replaced by the shared one on the next line, and channels_ must be copied too because that
    // constructor leaves it at 0.
    auto* clone = new CPUConvolutionDepthwise(conv->common(), backend);
    clone->resource_ = resource_;
    clone->channels_ = channels_;
    clone->label_ = label_;
    *out = clone;
    return true;
  }

  // Works out the geometry for the current shapes and stores it in function_ as a closure.
  // onExecute then only supplies the data pointers, so a change of shape needs a new resize.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!depthwiseChannelsAgree(label_, inputs[0], outputs[0], channels_) ||
        !windowStepsPositive(label_.type.c_str(), common_))
      return INVALID_VALUE;
    // The base class resize runs before padX_ and padY_ are read below.
    ConvolutionExecutionBase::onResize(inputs, outputs);
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const int batch = in->extent(0);
    int srcW = in->extent(3), srcH = in->extent(2), dstW = out->extent(3), dstH = out->extent(2);
    int kx = common_->kernelX(), ky = common_->kernelY();
    int sx = common_->strideX(), sy = common_->strideY();
    int dx = common_->dilateX(), dy = common_->dilateY();
    int px = padX_, py = padY_;
    // With a width of 1 the height axis can be treated as the width without moving data, because
    // consecutive rows are already adjacent in memory. The row kernel then gets one long run
    // instead of many runs of a single pixel. A 1 x 100 column with a 3-tap vertical kernel
    // becomes a 100-wide row with kx = 3 and ky = 1.
    if (srcW == 1 && dstW == 1 && dstH > 1 && kx == 1) {
      // A column: one row of length srcH.
      srcW = srcH;
      dstW = dstH;
      srcH = dstH = 1;
      sx = sy;
      px = py;
      dx = dy;
      kx = ky;
      ky = sy = dy = 1;
      py = 0;
    }
    // The inner block's edges in 64 bits: a model's padding and dilation
    // are any int.
    int left = 0;
    while (left < dstW && int64_t(left) * sx < px) ++left;
    // top is the first output row whose window starts at or below input row 0, just as left is the
    // first column whose window starts inside.
    int top = 0;
    while (top < dstH && int64_t(top) * sy < py) ++top;
    // right moves back until the last tap of column right - 1 lies inside the input. With srcW =
    // dstW = 5, kx = 3, stride 1 and padding 1, left is 1; column 4 would reach input column 5, so
    // right becomes 4 and columns 1 to 3 are inner. The loop stops at left, so the range can be
    // empty but not reversed.
    int right = dstW;
    while (right > left && int64_t(dx) * (kx - 1) + int64_t(sx) * (right - 1) - px >= srcW) --right;
    int bottom = dstH;
    while (bottom > top && int64_t(dy) * (ky - 1) + int64_t(sy) * (bottom - 1) - py >= srcH) --bottom;
    const int blocks = upDiv(channels_, kPack);
    // A plane is one block of 4 channels of one batch item. Planes are ordered by block first,
    // then batch, so z / batch is the block: with batch 2, plane 3 is block 1 of item 1, and it
    // uses the second block of weights and bias.
    const int planes = batch * blocks;
    // There are no more parts than planes, and at least one, because this count is also the loop
    // stride in the closure.
    threads_ = std::max(1, std::min(planes, cpu()->threadNumber()));
    const CoreKernelTable* core = cpu()->coreTable();
    DepthwisePixelKernel pixel = core->depthwiseOutputPixel;
    DepthwiseRowKernel row = core->depthwiseOutputRow;
    AddBiasAndClampKernel biasClamp = core->addBiasAndClamp;
    // The closure keeps these raw addresses and not the tensors. The memory must stay in place for
    // as long as the plan is used; replacing the weight or bias requires another resize.
    const float* weights = resource_->weight->data<float>();
    const float* bias = resource_->bias->data<float>();
    // Captured by value, so post.data() inside the closure points at the closure's own copy and
    // stays valid after this method returns.
    const std::vector<float> post = convolutionPostParameters();
    const int threads = threads_;
    // Part p handles planes p, p + threads, p + 2 * threads and so on. Parts write to different
    // output planes and need no locking.
    function_ = [=](const float* src, float* dst, int part) {
      for (int z = part; z < planes; z += threads) {
        const float* s = src + size_t(z) * srcW * srcH * 4;
        float* d = dst + size_t(z) * dstW * dstH * 4;
        const float* w = weights + size_t(z / batch) * kx * ky * 4;
        // Computes output pixels one at a time with the window cut to the input. It is used where
        // some taps may fall into the padding.
        auto border = [&](int y0, int y1, int x0, int x1) {
          for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
              // Position of the window's first tap in the input, negative when it lies in the left
              // or top padding.
              const int64_t srcX = int64_t(x) * sx - px, srcY = int64_t(y) * sy - py;
              int kx0, kx1, ky0, ky1;
              // The results are used as half-open tap ranges. With srcX = -1, dilation 1, 3 taps
              // and a width of 5, tap 0 falls on column -1, so taps 1 and 2 remain.
              tapSpan(srcX, dx, kx, srcW, &kx0, &kx1);
              tapSpan(srcY, dy, ky, srcH, &ky0, &ky1);
              float* o = d + (size_t(y) * dstW + x) * 4;
              // A window wholly in the padding sums to zero. The 4 lanes must still be written,
              // since the bias step reads them, and there is no valid input address to hand to the
              // kernel.
              if (kx1 <= kx0 || ky1 <= ky0) {
                std::memset(o, 0, 16);
                continue;
              }
              // Source and weight pointers both start at the first tap that is inside, so they
              // stay paired. Steps are in floats: a weight row is the full kx * 4 even when fewer
              // taps are used, and a dilated input row is srcW * 4 * dy.
              pixel(o, s + (size_t(srcY + int64_t(ky0) * dy) * srcW + size_t(srcX + int64_t(kx0) * dx)) * 4,
                    w + (size_t(ky0) * kx + kx0) * 4, size_t(kx1 - kx0), size_t(ky1 - ky0),
                    size_t(kx) * 4, size_t(dx) * 4, size_t(srcW) * 4 * dy);
            }
        };
        // The four strips and the inner block cover each output pixel once: full-width strips
        // above and below, then the left and right ends of the rows between. For a 5 x 5 output
        // with a 3x3 kernel and padding 1, that is 5 + 5 + 3 + 3 = 16 border pixels and 9 inner
        // ones.
        border(0, top, 0, dstW);
        border(bottom, dstH, 0, dstW);
        border(top, bottom, 0, left);
        border(top, bottom, right, dstW);
        // An empty inner block must be skipped, because the start offsets are only known to be
        // non-negative when left and top are real inner positions. Otherwise one call handles all
        // inner rows without clipping any window.
        if (top < bottom && left < right)
          row(d + (size_t(top) * dstW + left) * 4,
              s + (size_t(int64_t(top) * sy - py) * srcW + size_t(int64_t(left) * sx - px)) * 4, w,
              size_t(right - left),
              size_t(sx) * 4, size_t(kx), size_t(ky), size_t(dx) * 4, size_t(srcW) * 4 * dy,
              size_t(bottom - top), size_t(sy) * srcW * 4, size_t(dstW) * 4);
        // Runs in place once the whole plane is summed. The bias is picked by block, so batch
        // items of the same block share its 4 values.
        biasClamp(d, d, bias + (z / batch) * 4, size_t(dstW) * dstH, 0, 0, 1, post.data());
      }
    };
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const float* src = inputs[0]->data<float>();
    float* dst = outputs[0]->data<float>();
    // The data pointers are read anew at each run, and threads_ must be the value the closure was
    // built with.
    runParts(cpu(), threads_, [&](int part) { function_(src, dst, part); });
    return NO_ERROR;
  }

 protected:
  // Shared between clones. It is protected so that the form with weights as inputs can place its
  // own buffers here while planning.
  std::shared_ptr<ConvolutionResource> resource_;
  int channels_ = 0;
  DepthwiseOpLabel label_;

 private:
  int threads_ = 1;
  std::function<void(const float*, float*, int)> function_;
};

// ---------------------------------------------------------------- 3x3 depthwise, F(2,3) along rows

class Depthwise3x3Convolution : public ConvolutionExecutionBase {
 public:
  // The length of the weights is not checked here: the caller must supply at least 9 values for
  // each bias value.
  Depthwise3x3Convolution(const ConvCommon* common, Backend* backend, const float* weights,
                          const float* bias, int biasCount)
      : ConvolutionExecutionBase(common, backend) {
    kind_ = ConvolutionKind::Depthwise3x3;
    channels_ = biasCount;
    resource_ = std::make_shared<ConvolutionResource>();
    resource_->backend = backend;
    if (!allocateConvolutionBias(resource_.get(), bias, biasCount)) {
      valid_ = false;
      return;
    }
    const int blocks = upDiv(channels_, kPack);
    // A block holds 48 floats: 3 kernel rows, each turned into 4 values, for 4 channel lanes.
    resource_->weight = makeBackendTensor(backend, {blocks * 48}, STORAGE_STATIC);
    if (!resource_->weight) {
      valid_ = false;
      return;
    }
    float* w = resource_->weight->data<float>();
    // Lanes beyond the last channel are not written by the loop below, so they must be cleared
    // here.
    std::memset(w, 0, size_t(blocks) * 48 * 4);
    for (int c = 0; c < channels_; ++c)
      for (int r = 0; r < 3; ++r) {
        const float* g = weights + size_t(c) * 9 + r * 3;
        // Transformed values of one channel sit 4 floats apart in its lane. Channel 5, kernel row
        // 1 begins at 1 * 48 + 1 * 16 + 1 = 65.
        float* o = w + size_t(c / kPack) * 48 + r * 16 + c % kPack;
        // Only the horizontal direction is transformed; the three rows are still combined
        // directly. Two neighbouring outputs then need 4 products per row instead of 6. A row 1,
        // 2, 3 becomes 1, 3, 1, 3.
        o[0] = g[0];
        o[4] = (g[1] + (g[0] + g[2])) * 0.5f;
        o[8] = ((g[0] - g[1]) + g[2]) * 0.5f;
        o[12] = g[2];
      }
  }
  // Used by onClone: takes over weights that are already transformed, so nothing is allocated or
  // computed and valid_ is left as the base class set it.
  Depthwise3x3Convolution(std::shared_ptr<ConvolutionResource> resource, const ConvCommon* common,
                          Backend* backend, int channels, DepthwiseOpLabel label)
      : ConvolutionExecutionBase(common, backend),
        resource_(std::move(resource)),
        channels_(channels),
        label_(std::move(label)) {
    kind_ = ConvolutionKind::Depthwise3x3;
  }

  void setLabel(const ModelOp* op) { label_.set(op); }

  // A clone shares the transformed weights and the bias; an op without its
  // convolution parameters cannot be cloned.
  bool onClone(Backend* backend, const ModelOp* op, Execution** out) override {
    if (!valid_) return false;
    if (out == nullptr) return true;
    const ConvParams* conv = op != nullptr ? op->paramsAsConvParams() : nullptr;
    if (conv == nullptr || conv->common() == nullptr) return false;
    *out = new Depthwise3x3Convolution(resource_, conv->common(), backend, channels_, label_);
    return true;
  }

  // Reserves the row buffers and works out which tiles need no padding. The rows themselves are
  // handled in onExecute.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!depthwiseChannelsAgree(label_, inputs[0], outputs[0], channels_)) return INVALID_VALUE;
    ConvolutionExecutionBase::onResize(inputs, outputs);
    const int outW = outputs[0]->extent(3);
    const int srcW = inputs[0]->extent(3);
    // A tile gives two output columns, so an odd width is rounded up: width 5 needs 3 tiles, the
    // last only half used. The kernels receive outW as well, to know where the row ends.
    const int tiles = (outW + 1) / 2;
    threads_ = std::max(1, cpu()->threadNumber());
    // Each part has three row buffers of 16 floats per tile, 4 transformed values by 4 lanes. For
    // width 224 and 4 threads that is 4 * 112 * 16 * 3 * 4 = 86016 bytes. The allocator is given
    // an int, hence the check in 64 bits.
    const int64_t bytes = int64_t(threads_) * tiles * 16 * 3 * 4;
    if (bytes > INT32_MAX) return OUT_OF_MEMORY;
    ChunkAllocator* alloc = cpu()->dynamicAllocator();
    ChunkRef cache = alloc->acquireChunk(int(bytes), false);
    if (cache.isNull()) return OUT_OF_MEMORY;
    cache_ = reinterpret_cast<float*>(cache.address());
    // The chunk is handed back at once while its address is kept. Its contents count only within
    // one run, so nothing may be carried over in it from one run to the next.
    alloc->releaseChunk(cache);
    // Tile t covers the 4 input columns from 2t - padX. The first tile that needs no left padding
    // is therefore padX / 2 rounded up.
    tileStart_ = (padX_ + 1) / 2;
    // Tiles in [tileStart_, tileEnd_) lie wholly inside the input. With padding 1 and width 8 the
    // range is [1, 2), and tile 1 covers columns 1 to 4. For narrow inputs the formula can fall
    // below the start, and the maximum keeps the range empty.
    tileEnd_ = std::max(tileStart_, (padX_ + srcW - 4) / 2);
    post_ = convolutionPostParameters();
    return NO_ERROR;
  }

  // Slides a three-row window down each plane, keeping transformed rows so that an input row is
  // transformed once per plane although up to three output rows use it.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const int batch = in->extent(0), srcH = in->extent(2), srcW = in->extent(3);
    const int outH = out->extent(2), outW = out->extent(3);
    const int tiles = (outW + 1) / 2;
    const int planes = batch * upDiv(channels_, kPack);
    const float* src = in->data<float>();
    float* dst = out->data<float>();
    const float* weights = resource_->weight->data<float>();
    const float* bias = resource_->bias->data<float>();
    const int threads = threads_, padX = padX_, padY = padY_;
    const int tileStart = tileStart_, tileEnd = tileEnd_;
    const float* post = post_.data();
    float* cache = cache_;
    const CoreKernelTable* core = cpu()->coreTable();
    const Depthwise3x3SourceKernel transform = core->depthwise3x3SourceTransform;
    const Depthwise3x3LineKernel line = core->depthwise3x3Line;
    const Depthwise3x3TileKernel tile = core->depthwise3x3Tile;
    // Must agree with the 16 floats per tile used to size the cache in onResize.
    const size_t rowFloats = size_t(tiles) * 16;
    runParts(cpu(), threads, [&](int part) {
      for (int z = part; z < planes; z += threads) {
        // R0, R1, R2: the transformed input rows under the current window.
        float* R[3];
        // The part number selects the buffers, so parts running at the same time do not share
        // scratch rows.
        for (int i = 0; i < 3; ++i) R[i] = cache + (size_t(part) * 3 + i) * rowFloats;
        const float* plane = src + size_t(z) * srcW * srcH * 4;
        float* o = dst + size_t(z) * outW * outH * 4;
        const float* w = weights + size_t(z / batch) * 48;
        const float* b = bias + (z / batch) * 4;
        auto transformRow = [&](int iy, float* buffer) {
          transform(plane + size_t(iy) * srcW * 4, buffer, size_t(tiles), srcW, padX, tileStart, tileEnd);
        };
        const float* rows[3];
        // Loads the first two rows ahead; the middle loop then adds one row per output row. An
        // input of a single row fills only R[0].
        for (int i = 0; i < std::min(srcH, 2); ++i) transformRow(i, R[i]);
        // Rows whose window starts above the input: the rows under it are
        // 0 .. count - 1 (never more than the input has), against the lower
        // kernel rows. A window wholly in the padding gives bias, clamped.
        int y = 0;
        for (; y < std::min(padY, outH); ++y) {
          // With padY = 1 and y = 0, count is 2: input rows 0 and 1 meet kernel rows 1 and 2,
          // which is why the weight pointer moves on by (padY - y) * 16. When count is 0 there are
          // no rows to read.
          const int count = std::max(0, std::min(y + 3 - padY, srcH));
          for (int i = 0; i < count; ++i) rows[i] = R[i];
          line(rows, w + (padY - y) * 16, o + size_t(y) * outW * 4, size_t(count), size_t(outW), b, post);
        }
        // End of the output rows whose three input rows all exist. With srcH = 5, padY = 1 and
        // outH = 5 it is 4, so rows 1 to 3 go through the full kernel. For fewer than 3 input rows
        // the range is empty.
        const int middleEnd = std::min(outH, std::max(padY, padY + srcH - 2));
        for (; y < middleEnd; ++y) {
          // On entry R[0] and R[1] already hold input rows y - padY and y - padY + 1, so only the
          // third row is new.
          transformRow(y - padY + 2, R[2]);
          rows[0] = R[0];
          rows[1] = R[1];
          rows[2] = R[2];
          tile(rows, w, o + size_t(y) * outW * 4, size_t(outW), b, post);
          // Rotates the pointers instead of copying rows. The oldest buffer moves to the end and
          // is overwritten by the next transform.
          float* first = R[0];
          R[0] = R[1];
          R[1] = R[2];
          R[2] = first;
        }
        // Rows whose window reaches below the input; when the window starts
        // above it too (a single input row), the top rule above applies.
        for (; y < outH; ++y) {
          const int top = y - padY;
          if (top < 0) {
            const int count = std::max(0, std::min(y + 3 - padY, srcH));
            for (int i = 0; i < count; ++i) rows[i] = R[i];
            line(rows, w + (padY - y) * 16, o + size_t(y) * outW * 4, size_t(count), size_t(outW), b, post);
            continue;
          }
          // R[0] holds input row top here, so the remaining srcH - top rows pair with the upper
          // kernel rows. With srcH = 5 and top = 3, rows 3 and 4 meet kernel rows 0 and 1. Below
          // the input the count is 0.
          const int count = std::max(0, std::min(srcH - top, 3));
          for (int i = 0; i < count; ++i) rows[i] = R[i];
          line(rows, w, o + size_t(y) * outW * 4, size_t(count), size_t(outW), b, post);
          // The same rotation as above without loading a new row, so that R[0] again matches top
          // for the next output row.
          float* first = R[0];
          R[0] = R[1];
          R[1] = R[2];
          R[2] = first;
        }
      }
    });
    return NO_ERROR;
  }

 private:
  std::shared_ptr<ConvolutionResource> resource_;
  int channels_ = 0, threads_ = 1;
  DepthwiseOpLabel label_;
  int tileStart_ = 0, tileEnd_ = 0;
  // Points into the allocator's memory and is not owned here. It is set at resize, so a run must
  // follow a successful one.
  float* cache_ = nullptr;
  std::vector<float> post_;
};

// ---------------------------------------------------------------- deconvolution

class DeconvolutionExecution : public ConvolutionExecutionBase {
 public:
  // The op's convolution parameters are dereferenced in the initializer list, so the caller must
  // have checked them for null.
  DeconvolutionExecution(const Tensor* input, const ModelOp* op, Backend* backend)
      : ConvolutionExecutionBase(op->paramsAsConvParams()->common(), backend) {
    kind_ = ConvolutionKind::Deconvolution;
    const ConvParams* conv = op->paramsAsConvParams();
    // The input channel count comes from the tensor seen at creation. The weights are packed for
    // it, and onResize rejects tensors with a different count.
    ic_ = input->extent(1);
    oc_ = common_->outputCount();
    const int area = kernelAreaOf(common_);
    // The weights pointer may refer to memory kept by holder, so holder has to stay in scope until
    // the packing below is done.
    std::shared_ptr<DecodedWeights> holder;
    const float* weights = nullptr;
    int weightCount = 0;
    ConvolutionCommon::resolveFloatWeights(holder, conv, weights, weightCount);
    // The weights hold ic x oc x area values (counted by division: the
    // product of the three can leave int64); the packed rows must stay
    // countable in an int.
    if (weights == nullptr || oc_ <= 0 || ic_ <= 0 || area <= 0 || weightCount / area / ic_ < oc_ ||
        int64_t(roundUp(oc_, kPack)) * area > INT32_MAX / 16) {
      valid_ = false;
      return;
    }
    resource_ = std::make_shared<ConvolutionResource>();
    resource_->backend = backend;
    const float* bias = conv->bias() != nullptr ? conv->bias()->data() : nullptr;
    // Extra bias values beyond the output channels are ignored, and a missing bias counts as zero
    // values.
    const int biasCount = conv->bias() != nullptr ? std::min(int(conv->bias()->size()), oc_) : 0;
    if (!allocateConvolutionBias(resource_.get(), bias, biasCount) ||
        resource_->bias->byteSize() < roundUp(oc_, kPack) * 4) {
      // A short bias vector still needs room for every output channel.
      if (resource_->bias) releaseTensorMemory(backend, resource_->bias.get(), STORAGE_STATIC);
      resource_->bias = makeBackendTensor(backend, {roundUp(oc_, kPack)}, STORAGE_STATIC);
      if (!resource_->bias) {
        valid_ = false;
        return;
      }
      // Cleared over the whole rounded size, so channels without a bias value and the padding
      // lanes add zero.
      std::memset(resource_->bias->host, 0, size_t(roundUp(oc_, kPack)) * 4);
      if (bias != nullptr) std::memcpy(resource_->bias->host, bias, size_t(biasCount) * 4);
    }
    int eP, lP, hP;
    cpu()->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
    const int ocBlocks = upDiv(oc_, kPack);
    // One value per kernel tap and output lane: 6 output channels with a 3x3 kernel give 2 * 9 * 4
    // = 72. This is the width of the right matrix and the height of the product in the column
    // buffer.
    const int h = ocBlocks * area * kPack;
    resource_->weight = makeBackendTensor(backend, {upDiv(h, hP), roundUp(ic_, lP), hP}, STORAGE_STATIC);
    if (!resource_->weight) {
      valid_ = false;
      return;
    }
    // An intermediate matrix with one row of h values per input channel, its output channels
    // grouped by 4. It starts at zero, which fills the unused lanes when oc_ is not a multiple of
    // 4.
    std::vector<float> temporary(size_t(ic_) * h, 0.0f);
    const int32_t offsets[2] = {area, area};
    for (int c = 0; c < ic_; ++c)
      cpu()->coreTable()->packToNC4HW4(temporary.data() + size_t(c) * h,
                                       weights + size_t(c) * oc_ * area, size_t(area), size_t(oc_),
                                       offsets);
    // Rearranges the matrix into the tile sizes asked for by the kernel table. The temporary can
    // be dropped afterwards.
    cpu()->coreTable()->packRightMatrix(resource_->weight->data<float>(), temporary.data(),
                                        size_t(h), size_t(ic_), 0);
  }

  // Plans a matrix product that gives, for each input pixel, its contribution to each kernel tap
  // and output channel, then builds col2im_, which adds those contributions into the output image.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // The weights were packed for ic_ input and oc_ output channels of
    // floats; tensors of other channel counts or types would be read and
    // written past their ends.
    if (!channelsMatchWeights(inputs[0], outputs[0], ic_, oc_) || !windowStepsPositive("Deconvolution", common_))
      return INVALID_VALUE;
    const auto pads = ConvolutionCommon::computeTransposedPadding(inputs[0], outputs[0], common_);
    padX_ = pads.first;
    padY_ = pads.second;
    CPUBackend* backend = cpu();
    int eP, lP, hP;
    backend->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const int batch = in->extent(0), ih = in->extent(2), iw = in->extent(3);
    const int oh = out->extent(2), ow = out->extent(3);
    // Pixels of all batch items are multiplied together: batch 2 with 4 x 4 images gives 32
    // columns.
    const int plane = batch * ih * iw;
    const int kx = common_->kernelX(), ky = common_->kernelY(), area = kx * ky;
    const int ocBlocks = upDiv(oc_, kPack);
    // Size of the product in bytes. For 6 output channels, a 3x3 kernel and 32 pixels it is 9 * 2
    // * 32 * 4 * 4 = 9216. It is computed in 64 bits because the allocator takes an int.
    const int64_t columnBytes = int64_t(area) * ocBlocks * plane * kPack * 4;
    if (columnBytes > INT32_MAX) return OUT_OF_MEMORY;
    ChunkAllocator* alloc = backend->dynamicAllocator();
    ChunkRef column = alloc->acquireChunk(int(columnBytes), false);
    if (column.isNull()) return OUT_OF_MEMORY;
    float* columnData = reinterpret_cast<float*>(column.address());
    // The column chunk stays reserved while the product is planned, so whatever the plan takes
    // from the same allocator cannot overlap it.
    matMul_ = std::make_shared<StrassenMatMul>(backend, true, 5);
    const int code = matMul_->plan(plane, ic_, ocBlocks * area * kPack, plane * kPack,
                                   roundUp(ic_, lP) * hP, plane * kPack, in->host,
                                   resource_->weight->host, column.address(), false, nullptr, {});
    // Released before the result is checked, so a failed plan does not keep the chunk. columnData
    // stays in use by col2im_, but its contents matter only from the product to the end of the
    // same run.
    alloc->releaseChunk(column);
    if (code != 0) return ErrorCode(code);
    const int sx = common_->strideX(), sy = common_->strideY();
    const int dx = common_->dilateX(), dy = common_->dilateY();
    const int px = padX_, py = padY_;
    const float* bias = resource_->bias->data<float>();
    const std::vector<float> post = convolutionPostParameters();
    const CoreKernelTable* core = backend->coreTable();
    StridedC4Kernel accumulate = core->accumulateStridedC4;
    AddBiasAndClampKernel biasClamp = core->addBiasAndClamp;
    // This may exceed the number of output blocks; the extra parts then find an empty loop.
    parts_ = std::max(1, backend->threadNumber());
    const int parts = parts_;
    // Work is split by output block. Windows of neighbouring input pixels overlap in the output,
    // so splitting by pixel would let parts add to the same place.
    col2im_ = [=](float* output, int t) {
      for (int z = t; z < ocBlocks; z += parts) {
        float* block = output + size_t(z) * batch * oh * ow * 4;
        // The kernel below adds to what is there, so the block must start at zero. 16 is the size
        // in bytes of 4 floats.
        std::memset(block, 0, size_t(batch) * oh * ow * 16);
        for (int b = 0; b < batch; ++b) {
          float* dstPlane = block + size_t(b) * oh * ow * 4;
          for (int y = 0; y < ih; ++y)
            for (int x = 0; x < iw; ++x) {
              // Where tap 0 of this input pixel lands in the output. It is negative when the
              // padding cuts it off, and the tap ranges then leave out what falls outside.
              const int64_t ox = int64_t(x) * sx - px, oy = int64_t(y) * sy - py;
              int kx0, kx1, ky0, ky1;
              tapSpan(ox, dx, kx, ow, &kx0, &kx1);
              tapSpan(oy, dy, ky, oh, &ky0, &ky1);
              // Stops before addresses are formed from an empty column range. An empty row range
              // needs no test, as the loop over fy does not run.
              if (kx1 <= kx0) continue;
              const size_t pixel = (size_t(b) * ih + y) * iw + x;
              for (int fy = ky0; fy < ky1; ++fy) {
                // The column buffer is ordered by output block, kernel tap, then pixel. With area
                // 9, kx = 3 and plane 32, block 1, tap row 1, tap 0 and pixel 5 start at ((9 + 3)
                // * 32 + 5) * 4 = 1556.
                const float* src =
                    columnData + ((size_t(z) * area + size_t(fy) * kx + kx0) * plane + pixel) * 4;
                float* dst = dstPlane + (size_t(oy + int64_t(fy) * dy) * ow + size_t(ox + int64_t(kx0) * dx)) * 4;
                // Neighbouring taps of one pixel lie a whole plane apart in the column buffer but
                // only dx pixels apart in the output, hence the two different steps.
                accumulate(src, dst, size_t(plane) * 4, size_t(dx) * 4, size_t(kx1 - kx0));
              }
            }
        }
        // Bias and limits come after all contributions are summed; applied to partial sums they
        // would give wrong values. One call covers the block for the whole batch.
        biasClamp(block, block, bias + z * 4, size_t(batch) * oh * ow, 0, 0, 1, post.data());
      }
    };
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // The product must be complete before col2im_ starts, since a part reads the contributions of
    // all input pixels for its block.
    matMul_->run(inputs[0]->host, nullptr, nullptr, nullptr);
    float* output = outputs[0]->data<float>();
    runParts(cpu(), parts_, [&](int t) { col2im_(output, t); });
    return NO_ERROR;
  }

 private:
  std::shared_ptr<ConvolutionResource> resource_;
  std::shared_ptr<StrassenMatMul> matMul_;
  // Holds raw addresses of the column buffer and the bias, so it is valid only for the shapes of
  // the last resize.
  std::function<void(float*, int)> col2im_;
  int ic_ = 0, oc_ = 0, parts_ = 1;
};

Execution* createDeconvolutionExecution(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>&, const ModelOp* op,
                                        Backend* backend) {
  const ConvParams* conv = op->paramsAsConvParams();
  // An input is required because the general implementation takes its input channel count from it.
  if (conv == nullptr || conv->common() == nullptr || inputs.empty()) return nullptr;
  if (conv->common()->group() > 1) {
    // The weights of a transposed convolution are read as [in][out][ky][kx]
    // for all channels at once; groups are not split here.
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                        "Deconvolution \"%s\": grouped deconvolution (group %d) is not supported\n",
                        op->name() != nullptr ? op->name()->c_str() : "", conv->common()->group());
    return nullptr;
  }
  // The specialised form is tried first; the general one takes the cases it declines.
  if (useStridedDeconvolution(conv->common(), backend)) return createStridedDeconvolution(op, backend);
  return new DeconvolutionExecution(inputs[0], op, backend);
}

// ---------------------------------------------------------------- depthwise deconvolution

class DepthwiseDeconvolution : public ConvolutionExecutionBase {
 public:
  // Unlike the depthwise convolution, the channel count comes from the op's output count, so the
  // bias may be short or absent.
  DepthwiseDeconvolution(const ModelOp* op, Backend* backend)
      : ConvolutionExecutionBase(op->paramsAsConvParams()->common(), backend) {
    kind_ = ConvolutionKind::DepthwiseDeconvolution;
    const ConvParams* conv = op->paramsAsConvParams();
    channels_ = common_->outputCount();
    const int area = kernelAreaOf(common_);
    std::shared_ptr<DecodedWeights> holder;
    const float* weights = nullptr;
    int weightCount = 0;
    ConvolutionCommon::resolveFloatWeights(holder, conv, weights, weightCount);
    if (weights == nullptr || channels_ <= 0 || area <= 0 || int64_t(weightCount) < int64_t(channels_) * area) {
      valid_ = false;
      return;
    }
    resource_ = std::make_shared<ConvolutionResource>();
    resource_->backend = backend;
    const float* bias = conv->bias() != nullptr ? conv->bias()->data() : nullptr;
    const int biasCount = conv->bias() != nullptr ? std::min(int(conv->bias()->size()), channels_) : 0;
    // Expands the bias to one value per channel. A bias of 2 values for 4 channels becomes b0, b1,
    // 0, 0, and the shared allocation routine then sees a full vector.
    std::vector<float> fullBias(size_t(channels_), 0.0f);
    if (bias != nullptr) std::copy(bias, bias + biasCount, fullBias.begin());
    resource_->weight = packDepthwiseWeights(cpu(), weights, channels_, area);
    if (!resource_->weight || !allocateConvolutionBias(resource_.get(), fullBias.data(), channels_))
      valid_ = false;
  }

  // Without weights: they come with every run (the multi-input form).
  DepthwiseDeconvolution(const ConvCommon* common, Backend* backend) : ConvolutionExecutionBase(common, backend) {
    kind_ = ConvolutionKind::DepthwiseDeconvolution;
    resource_ = std::make_shared<ConvolutionResource>();
    resource_->backend = backend;
  }

  void setLabel(const ModelOp* op) { label_.set(op); }

  // The loops run over input pixels, each of which adds its weighted window into the output. Here
  // the clipping limits are therefore those of the output, where the convolution clips against its
  // input.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!depthwiseChannelsAgree(label_, inputs[0], outputs[0], channels_) ||
        !windowStepsPositive(label_.type.c_str(), common_))
      return INVALID_VALUE;
    const auto pads = ConvolutionCommon::computeTransposedPadding(inputs[0], outputs[0], common_);
    padX_ = pads.first;
    padY_ = pads.second;
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const int batch = in->extent(0), ih = in->extent(2), iw = in->extent(3);
    const int oh = out->extent(2), ow = out->extent(3);
    const int kx = common_->kernelX(), ky = common_->kernelY();
    const int sx = common_->strideX(), sy = common_->strideY();
    const int dx = common_->dilateX(), dy = common_->dilateY();
    const int px = padX_, py = padY_;
    // The inner block's edges in 64 bits, as for the convolution.
    int left = 0;
    while (left < iw && int64_t(left) * sx < px) ++left;
    int top = 0;
    while (top < ih && int64_t(top) * sy < py) ++top;
    // With iw = 4, stride 2, kx = 3, padding 1 and ow = 7, pixel 0 starts at column -1, so left is
    // 1; pixel 3 would reach column 7, so right is 3. Pixels 1 and 2 go to the row kernel.
    int right = iw;
    while (right > left && int64_t(dx) * (kx - 1) + int64_t(sx) * (right - 1) - px >= ow) --right;
    int bottom = ih;
    while (bottom > top && int64_t(dy) * (ky - 1) + int64_t(sy) * (bottom - 1) - py >= oh) --bottom;
    const int planes = batch * upDiv(channels_, kPack);
    // Not limited by the number of planes, so with few planes some parts do nothing.
    threads_ = std::max(1, cpu()->threadNumber());
    const int threads = threads_;
    const CoreKernelTable* core = cpu()->coreTable();
    MultiplyAddBroadcastKernel scatter = core->multiplyAddBroadcastC4;
    MultiplyAddRowsKernel rows = core->multiplyAddBroadcastRows;
    AddBiasAndClampKernel biasClamp = core->addBiasAndClamp;
    const float* weights = resource_->weight->data<float>();
    const float* bias = resource_->bias->data<float>();
    const std::vector<float> post = convolutionPostParameters();
    function_ = [=](const float* src, float* dst, int part) {
      for (int z = part; z < planes; z += threads) {
        const float* s = src + size_t(z) * iw * ih * 4;
        float* d = dst + size_t(z) * ow * oh * 4;
        const float* w = weights + size_t(z / batch) * kx * ky * 4;
        // Contributions are added up, so output left from an earlier run has to be cleared first.
        std::memset(d, 0, size_t(ow) * oh * 16);
        auto border = [&](int y0, int y1, int x0, int x1) {
          for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
              const int64_t ox = int64_t(x) * sx - px, oy = int64_t(y) * sy - py;
              int kx0, kx1, ky0, ky1;
              tapSpan(ox, dx, kx, ow, &kx0, &kx1);
              tapSpan(oy, dy, ky, oh, &ky0, &ky1);
              // A pixel whose window lies wholly outside adds nothing. No write is needed, because
              // the plane has been cleared already.
              if (kx1 <= kx0 || ky1 <= ky0) continue;
              // The weight pointer skips the cut taps and the output pointer starts at the first
              // one kept, so each weight still lands on its own position.
              scatter(s + (size_t(y) * iw + x) * 4,
                      d + (size_t(oy + int64_t(ky0) * dy) * ow + size_t(ox + int64_t(kx0) * dx)) * 4,
                      w + (size_t(ky0) * kx + kx0) * 4, size_t(kx1 - kx0), size_t(ky1 - ky0),
                      size_t(kx) * 4, size_t(dx) * 4, size_t(dy) * ow * 4);
            }
        };
        // The strips divide the input pixels, not the output: their windows can overlap in the
        // output. That works because one part handles the whole plane in sequence.
        border(0, top, 0, iw);
        border(bottom, ih, 0, iw);
        border(top, bottom, 0, left);
        border(top, bottom, right, iw);
        // Inner pixels are passed one input row at a time. The guard prevents forming an address
        // from left when no inner column exists.
        if (left < right)
          for (int y = top; y < bottom; ++y)
            rows(d + (size_t(int64_t(y) * sy - py) * ow + size_t(int64_t(left) * sx - px)) * 4,
                 s + (size_t(y) * iw + left) * 4, w,
                 size_t(right - left), size_t(sx) * 4, size_t(kx), size_t(ky), size_t(dx) * 4,
                 size_t(dy) * ow * 4);
        // Must follow both the border and the inner pass, since either may still add to a given
        // output pixel.
        biasClamp(d, d, bias + (z / batch) * 4, size_t(ow) * oh, 0, 0, 1, post.data());
      }
    };
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const float* src = inputs[0]->data<float>();
    float* dst = outputs[0]->data<float>();
    runParts(cpu(), threads_, [&](int part) { function_(src, dst, part); });
    return NO_ERROR;
  }

 protected:
  std::shared_ptr<ConvolutionResource> resource_;
  int channels_ = 0;
  DepthwiseOpLabel label_;

 private:
  int threads_ = 1;
  std::function<void(const float*, float*, int)> function_;
};

// ---------------------------------------------------------------- depthwise, weights as inputs

// A depthwise convolution or transposed convolution whose weights (input 1,
// C x kernelY x kernelX planar floats) and optional bias (input 2, C floats)
// are tensors: packed into buffers reserved at resize at every run, so new
// weight values take effect on the next run.
template <class Runner>
class MultiInputDepthwise : public Runner {
 public:
  MultiInputDepthwise(const ConvCommon* common, Backend* backend) : Runner(common, backend) {}

  // Reserves the packed buffers and lets the runner plan with them. The weight values are not read
  // here, only their shape and type.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const int channels = outputs[0]->extent(1);
    // The weight count passed is the output's own channel count, so this call tests the types and
    // input against output. The size of the weights is tested below.
    if (!depthwiseChannelsAgree(this->label_, inputs[0], outputs[0], channels)) return INVALID_VALUE;
    area_ = kernelAreaOf(this->common_);
    const Tensor* w = inputs[1];
    // The weights are packed from planar data at each run, so a tensor already grouped by 4 is
    // refused, as is one with too few values. An absent bias is allowed.
    if (channels <= 0 || area_ <= 0 || inputs[0]->extent(1) != channels || w->type != kFloat32 ||
        getTensorDescription(w)->format == DataFormat_NC4HW4 || w->elementCount() < int64_t(channels) * area_ ||
        (inputs.size() > 2 && inputs[2]->elementCount() < channels))
      return INVALID_VALUE;
    // Checked in 64 bits before the same product is formed as an int for the tensor shape.
    if (int64_t(roundUp(channels, kPack)) * area_ > INT32_MAX / 8) return OUT_OF_MEMORY;
    this->channels_ = channels;
    Backend* b = this->backend();
    weight_ = makeBackendTensor(b, {roundUp(channels, kPack) * area_}, STORAGE_DYNAMIC);
    bias_ = weight_ ? makeBackendTensor(b, {roundUp(channels, kPack)}, STORAGE_DYNAMIC) : nullptr;
    ErrorCode code = OUT_OF_MEMORY;
    if (bias_) {
      // Lent to the resource only while planning, so that the runner's closure picks up the
      // addresses of these buffers.
      this->resource_->weight = weight_;
      this->resource_->bias = bias_;
      // Only the data input is passed on. channels_ must be set by now, because the runner checks
      // it against the tensors.
      code = Runner::onResize({inputs[0]}, outputs);
      // The plan keeps the addresses; the resource must not hand dynamic
      // buffers back as static ones.
      this->resource_->weight.reset();
      this->resource_->bias.reset();
    }
    // Released only after the runner has planned, so both buffers stay reserved until then. The
    // tensor objects are kept for onExecute, which writes through them. The null test covers a
    // failed reservation.
    for (const auto& t : {bias_, weight_})
      if (t) releaseTensorMemory(b, t.get(), STORAGE_DYNAMIC);
    return code;
  }

  // Packs the current weights and bias into the addresses captured at resize, then runs the plan.
  // The order matters, as the runner reads these buffers directly.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const int channels = this->channels_;
    float* w = weight_->data<float>();
    // The memory was handed back at resize, so its contents are unknown here. Clearing it gives
    // the padding lanes their zeros.
    std::memset(w, 0, size_t(roundUp(channels, kPack)) * area_ * sizeof(float));
    const int32_t offsets[2] = {area_, area_};
    static_cast<CPUBackend*>(this->backend())->coreTable()->packToNC4HW4(w, inputs[1]->data<float>(), size_t(area_),
                                                                         size_t(channels), offsets);
    float* bias = bias_->data<float>();
    // Without a third input these zeros serve as the bias.
    std::memset(bias, 0, size_t(roundUp(channels, kPack)) * sizeof(float));
    if (inputs.size() > 2) std::memcpy(bias, inputs[2]->data<float>(), size_t(channels) * sizeof(float));
    return Runner::onExecute({inputs[0]}, outputs);
  }

  // Cloning is refused: the runner's resource is emptied after each resize, so there are no fixed
  // weights to share.
  bool onClone(Backend*, const ModelOp*, Execution**) override { return false; }

 private:
  std::shared_ptr<Tensor> weight_, bias_;
  int area_ = 0;
};

Execution* createConvolutionDepthwiseExecution(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs,
                                               const ModelOp* op, Backend* backend) {
  const ConvParams* conv = op->paramsAsConvParams();
  if (conv == nullptr || conv->common() == nullptr) return nullptr;
  // A second input means the weights arrive as a tensor, so none are looked up in the op.
  if (inputs.size() >= 2) {
    auto* e = new MultiInputDepthwise<CPUConvolutionDepthwise>(conv->common(), backend);
    e->setLabel(op);
    return e;
  }
  std::shared_ptr<DecodedWeights> holder;
  const float* weights = nullptr;
  int weightCount = 0;
  ConvolutionCommon::resolveFloatWeights(holder, conv, weights, weightCount);
  // The bias is required even if its values are zero, because its length sets the channel count of
  // both implementations below.
  if (weights == nullptr || conv->bias() == nullptr) return nullptr;
  const ConvCommon* c = conv->common();
  // The 3x3 form has no stride or dilation, needs an output of at least 2 x 2, and needs its
  // kernel in the table. The weight count is tested here because that constructor does not test
  // it. The choice depends on the output size at creation and is not made again at resize.
  if (!inputs.empty() && !outputs.empty() && c->kernelX() == 3 && c->kernelY() == 3 &&
      c->strideX() == 1 && c->strideY() == 1 && c->dilateX() == 1 && c->dilateY() == 1 &&
      outputs[0]->extent(2) >= 2 && outputs[0]->extent(3) >= 2 && weightCount >= 9 * int(conv->bias()->size()) &&
      static_cast<CPUBackend*>(backend)->coreTable()->depthwise3x3Line != nullptr) {
    auto* e = new Depthwise3x3Convolution(c, backend, weights, conv->bias()->data(), int(conv->bias()->size()));
    e->setLabel(op);
    return e;
  }
  // Takes the remaining cases and checks the weight count itself, so a count too small for the 3x3
  // form ends up here and is marked invalid.
  auto* e = new CPUConvolutionDepthwise(conv->common(), backend, weights, weightCount, conv->bias()->data(),
                                        int(conv->bias()->size()));
  e->setLabel(op);
  return e;
}

Execution* createDeconvolutionDepthwiseExecution(const std::vector<Tensor*>& inputs,
                                                 const std::vector<Tensor*>&, const ModelOp* op,
                                                 Backend* backend) {
  const ConvParams* conv = op->paramsAsConvParams();
  // Has to come before construction, because both forms below dereference the common parameters.
  if (conv == nullptr || conv->common() == nullptr) return nullptr;
  if (inputs.size() >= 2) {
    auto* e = new MultiInputDepthwise<DepthwiseDeconvolution>(conv->common(), backend);
    e->setLabel(op);
    return e;
  }
  // Weights and bias are resolved inside the constructor, which clears valid_ when the weights are
  // missing or too few; the object is returned either way.
  auto* e = new DepthwiseDeconvolution(op, backend);
  e->setLabel(op);
  return e;
}

}  // namespace hnq
