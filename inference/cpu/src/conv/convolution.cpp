// The convolution base, the shared weight resource, the dense tiled and the
// 1x1 convolutions, group splitting and the float convolution factory.
#include "hnq_cpu/conv/convolution.h"

#include <android/log.h>

#include <algorithm>
#include <cstdint>
#include <cfloat>
#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_cpu/conv/int8_convolution.h"
#include "hnq_cpu/thread_pool.h"
#include "pack_math.h"

namespace hnq {

namespace {
using conv_pack::kPack;
using conv_pack::upDiv;
using conv_pack::roundUp;

// Tensor sizes as the planners below use them, in NCHW order. A tensor of shape [2, 8] becomes
// batch 2, channels 8, height 1, width 1.
struct Geometry {
  int batch, channels, height, width;
};
// The first two extents are read unconditionally, so the tensor needs at least two dimensions; a
// missing height or width counts as 1.
Geometry geometryOf(const Tensor* t) {
  return {t->extent(0), t->extent(1), t->dimensionCount > 2 ? t->extent(2) : 1,
          t->dimensionCount > 3 ? t->extent(3) : 1};
}

// Returns only when all parts have run, so a body may capture the caller's locals by reference.
// With a negative task slot or fewer than two parts, the parts run in order on the calling thread.
void runParts(const CPUBackend* cpu, int parts, const std::function<void(int)>& body) {
  CPUPoolTask task;
  task.partCount = parts;
  task.function = body;
  CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
}
}  // namespace

// ---------------------------------------------------------------- base

ConvolutionExecutionBase::ConvolutionExecutionBase(const ConvCommon* common, Backend* backend)
    : Execution(backend), common_(common) {}

// Padding depends on the actual input and output shapes, so it is worked out again at each resize.
// Subclasses that need padX_ and padY_ call this first and read them afterwards.
ErrorCode ConvolutionExecutionBase::onResize(const std::vector<Tensor*>& inputs,
                                             const std::vector<Tensor*>& outputs) {
  const auto pads = ConvolutionCommon::computePadding(inputs[0], outputs[0], common_);
  padX_ = pads.first;
  padY_ = pads.second;
  return NO_ERROR;
}

// The window planner steps through the input by these four values, so a plan is built only when
// each is at least 1. `what` just names the op in the log.
bool ConvolutionExecutionBase::windowStepsPositive(const char* what, const ConvCommon* common) {
  const int sx = common->strideX(), sy = common->strideY(), dx = common->dilateX(), dy = common->dilateY();
  if (sx >= 1 && sy >= 1 && dx >= 1 && dy >= 1) return true;
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                      "%s: strides %d x %d and dilations %d x %d must be at least 1\n", what, sx, sy, dx, dy);
  return false;
}

// Plans take their channel counts from the weights but their addresses from the tensors. Weights
// for 8 input channels against a 4-channel tensor would read a second channel group that the
// tensor does not have, so a mismatch is refused. The element type is checked first because the
// kernels read and write floats.
bool ConvolutionExecutionBase::channelsMatchWeights(const Tensor* input, const Tensor* output, int ic,
                                                    int oc) const {
  if (!floatTensors("Convolution", input, output)) return false;
  const int in = input->extent(1), out = output->extent(1);
  if (in == ic && out == oc) return true;
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                      "Convolution: tensors of %d input and %d output channels, weights for %d and %d\n", in, out,
                      ic, oc);
  return false;
}

bool floatTensors(const char* what, const Tensor* input, const Tensor* output) {
  if (input->type == kFloat32 && output->type == kFloat32) return true;
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                      "%s: float tensors expected, the input has %d-bit elements of type code %d and the output "
                      "%d-bit elements of type code %d\n",
                      what, int(input->type.bits), int(input->type.code), int(output->type.bits),
                      int(output->type.code));
  return false;
}

// Multiplies in 64 bits: a 65536 x 65536 kernel would wrap to 0 in 32 bits and look empty. Returns
// -1 for a non-positive side or an area beyond int, which the constructors treat like a missing
// kernel.
int kernelAreaOf(const ConvCommon* common) {
  const int64_t kx = common->kernelX(), ky = common->kernelY();
  if (kx < 1 || ky < 1 || kx * ky > INT32_MAX) return -1;
  return int(kx * ky);
}

// The last two values are the lower and upper clamp of the output. Without an activation they span
// the whole float range; relu raises the lower one to 0, and relu6 sets both, whether or not relu
// is set too.
std::vector<float> ConvolutionExecutionBase::convolutionPostParameters() const {
  std::vector<float> post = {1.0f, 1.0f, -FLT_MAX, FLT_MAX};
  if (common_->relu()) post[2] = 0.0f;
  if (common_->relu6()) {
    post[2] = 0.0f;
    post[3] = 6.0f;
  }
  return post;
}

// Both tensors go back as static storage. A holder that filled them with dynamic memory must
// therefore reset the pointers before the resource dies, as MultiInputTiledConvolution does. The
// backend is used here, so it has to outlive the resource. Null members, left by a failed
// construction, are skipped.
ConvolutionResource::~ConvolutionResource() {
  if (bias) releaseTensorMemory(backend, bias.get(), STORAGE_STATIC);
  if (weight) releaseTensorMemory(backend, weight.get(), STORAGE_STATIC);
  bias.reset();
  weight.reset();
}

// Returns null when the memory cannot be had, so callers test the pointer alone. No deleter that
// returns the memory is attached: the holder must call releaseTensorMemory with the same storage
// kind.
std::shared_ptr<Tensor> makeBackendTensor(Backend* backend, const std::vector<int>& shape,
                                          StorageKind kind, ElementType type,
                                          DimensionType dimType) {
  std::shared_ptr<Tensor> t(Tensor::createUnallocated(shape, type, dimType));
  getTensorDescription(t.get())->backend = backend;
  if (!acquireTensorMemory(backend, t.get(), kind)) return nullptr;
  return t;
}

// Stores the bias rounded up to whole channel groups, because kernels read it a group at a time.
// With groups of four, 5 values take 8 places and the last three are zeroed.
bool allocateConvolutionBias(ConvolutionResource* resource, const float* bias, int count) {
  const CoreKernelTable* core = static_cast<CPUBackend*>(resource->backend)->coreTable();
  const int padded = roundUp(count, core->channelPack);
  // The tensor has a one-byte element type, so its single extent is a size in bytes: 8 padded
  // values of 4 bytes make an extent of 32.
  resource->bias = makeBackendTensor(resource->backend, {padded * core->floatBytes}, STORAGE_STATIC,
                                     ElementType{1, 8, 1});
  if (!resource->bias) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Error for alloc memory for Alloc Bias\n");
    return false;
  }
  float* dst = resource->bias->data<float>();
  if (bias != nullptr && count > 0) std::memcpy(dst, bias, size_t(count) * sizeof(float));
  std::memset(dst + std::max(count, 0), 0, size_t(padded - std::max(count, 0)) * sizeof(float));
  return true;
}

// ---------------------------------------------------------------- dense tiled

namespace {
// Weights [oc][ic][ky][kx] -> packed right matrix of depth L = k x ic with
// depth index (ky x kx + kx) x ic + c.
bool packTiledWeights(CPUBackend* cpu, ConvolutionResource* resource, const float* weights, int oc,
                      int ic, int kernelArea) {
  // The tile shape comes from the kernel table and fixes the packed layout. The resize has to
  // query the same table entry, or the kernels would read the weights in the wrong order.
  const CoreKernelTable* core = cpu->coreTable();
  int eP, lP, hP;
  core->getMatMulTileShape(&eP, &lP, &hP);
  const int L = kernelArea * ic;
  // Room for whole panels of hP output channels, each with its depth rounded up to lP. For 10
  // output channels, hP 4, lP 1 and L 27 that is 3 x 4 x 27 = 324 floats.
  resource->weight = makeBackendTensor(cpu, {upDiv(oc, hP) * hP * roundUp(L, lP)}, STORAGE_STATIC);
  if (!resource->weight) return false;
  std::vector<float> reordered(size_t(oc) * L);
  for (int o = 0; o < oc; ++o) {
    // Swaps channel and tap inside one output channel. With 3 input channels and 9 taps, the
    // weight of channel 1, tap 2 moves from 1 x 9 + 2 = 11 to 2 x 3 + 1 = 7. The left matrix is
    // packed with the same depth index, so the two orders must change together.
    const int32_t dims[4] = {ic, kernelArea, kernelArea, ic};
    transposeWords(reordered.data() + size_t(o) * L, weights + size_t(o) * L, dims);
  }
  core->packRightMatrix(resource->weight->data<float>(), reordered.data(), size_t(oc), size_t(L), 1);
  return true;
}
}  // namespace

// A constructor cannot return an error, so failure is left in valid_, which callers must check
// before use. The tests are ordered: the channel counts first, then the bias, then the weights,
// and the first failure skips the rest.
DenseTiledConvolution::DenseTiledConvolution(const ConvCommon* common, Backend* backend,
                                             const float* weights, int weightCount,
                                             const float* bias, int biasCount)
    : ConvolutionExecutionBase(common, backend) {
  resource_ = std::make_shared<ConvolutionResource>();
  resource_->backend = backend;
  oc_ = biasCount;
  const int area = kernelAreaOf(common);
  // The output channel count is the length of the bias, and the input count follows from it: 432
  // weights, 16 biases and a 3 x 3 kernel give 432 / 16 / 9 = 3. A zero divisor is turned into 0
  // channels, which the next test refuses.
  ic_ = oc_ > 0 && area > 0 ? weightCount / oc_ / area : 0;
  if (oc_ <= 0 || ic_ <= 0 || !allocateConvolutionBias(resource_.get(), bias, biasCount) ||
      !packTiledWeights(cpu(), resource_.get(), weights, oc_, ic_, area))
    valid_ = false;
}

// Used for clones and for weights that arrive as inputs: takes over weights already packed, so
// nothing is copied or repacked. The caller vouches that ic and oc match the resource.
DenseTiledConvolution::DenseTiledConvolution(std::shared_ptr<ConvolutionResource> resource,
                                             const ConvCommon* common, Backend* backend, int ic,
                                             int oc)
    : ConvolutionExecutionBase(common, backend), resource_(std::move(resource)), ic_(ic), oc_(oc) {}

// Does the same derivation and reordering as the dense constructor, but stores only the blocks
// that hold non-zero weights, with tables telling the kernel where they belong.
DenseTiledConvolution::DenseTiledConvolution(const ConvCommon* common, Backend* backend,
                                             const float* weights, int weightCount,
                                             const SparseParams* sparse, const float* bias,
                                             int biasCount)
    : ConvolutionExecutionBase(common, backend) {
  kind_ = ConvolutionKind::Sparse;
  resource_ = std::make_shared<ConvolutionResource>();
  resource_->backend = backend;
  oc_ = biasCount;
  const int area = kernelAreaOf(common);
  ic_ = oc_ > 0 && area > 0 ? weightCount / oc_ / area : 0;
  if (oc_ <= 0 || ic_ <= 0 || !allocateConvolutionBias(resource_.get(), bias, biasCount)) {
    valid_ = false;
    return;
  }
  const CoreKernelTable* core = cpu()->coreTable();
  int eP, lP, hP;
  core->getSparseMatMulTileShape(&eP, &lP, &hP);
  sparse_ = std::make_shared<SparseWeights>();
  const AttrEntry* block = sparse != nullptr && sparse->args() != nullptr ? sparse->args()->LookupByKey("sparseBlockOC") : nullptr;
  sparse_->blockSize = block != nullptr ? block->intValue() : 0;
  // The block size goes in by pointer, so the choice of kernel may change it. Everything after
  // this line has to use the value it leaves, not the attribute's.
  sparse_->kernel = core->selectSparseMatMul(&sparse_->blockSize);
  const int L = area * ic_;
  std::vector<float> reordered(size_t(oc_) * L);
  for (int o = 0; o < oc_; ++o) {
    const int32_t dims[4] = {ic_, area, area, ic_};
    transposeWords(reordered.data() + size_t(o) * L, weights + size_t(o) * L, dims);
  }
  // The counts come from the weights themselves (the attributes' counts
  // describe the block size the model was counted with).
  int stored = 0, entries = 0;
  const int B = sparse_->blockSize;
  core->countSparseBlocks(&stored, &entries, reordered.data(), B, oc_, L);
  // The extra float keeps the tensor from being empty when all weights are zero.
  resource_->weight = makeBackendTensor(backend, {stored + 1}, STORAGE_STATIC);
  if (!resource_->weight) {
    valid_ = false;
    return;
  }
  // One count per full block of B output channels and one for each channel left over: 10 channels
  // with B 4 need 10 / 4 + 10 % 4 = 4 entries. B is a divisor here, so it must not be zero after
  // the kernel choice.
  sparse_->counts.resize(size_t(oc_ / B + oc_ % B));
  sparse_->deltas.resize(size_t(entries) + 1);
  core->packSparseWeights(resource_->weight->data<float>(), sparse_->counts.data(), sparse_->deltas.data(),
                          B, reordered.data(), oc_, L, eP, false);
}

// A null `out` only asks whether cloning is possible. The clone shares the packed weights and the
// sparse tables but has no plan yet, so it needs its own onResize before it can run.
bool DenseTiledConvolution::onClone(Backend* backend, const ModelOp* op, Execution** out) {
  if (!valid_) return false;
  if (out == nullptr) return true;
  DenseTiledConvolution* clone =
      new DenseTiledConvolution(resource_, op->paramsAsConvParams()->common(), backend, ic_, oc_);
  clone->sparse_ = sparse_;
  clone->kind_ = kind_;
  *out = clone;
  return true;
}

// Does all the planning: it reserves scratch memory and builds task_, which onExecute merely
// starts. The output pixels of all batches form one long row that is cut into tiles of eP pixels.
// For each tile the task gathers the input pixels under every kernel tap into a left matrix, then
// multiplies it by the packed weights.
ErrorCode DenseTiledConvolution::onResize(const std::vector<Tensor*>& inputs,
                                          const std::vector<Tensor*>& outputs) {
  ConvolutionExecutionBase::onResize(inputs, outputs);
  if (!channelsMatchWeights(inputs[0], outputs[0], ic_, oc_) || !windowStepsPositive("Convolution", common_))
    return INVALID_VALUE;
  CPUBackend* backend = cpu();
  const CoreKernelTable* core = backend->coreTable();
  int eP, lP, hP;
  // Has to be the same query the constructor packed with, since sparse and dense kernels may use
  // different tiles.
  if (sparse_)
    core->getSparseMatMulTileShape(&eP, &lP, &hP);
  else
    core->getMatMulTileShape(&eP, &lP, &hP);
  const Geometry in = geometryOf(inputs[0]), out = geometryOf(outputs[0]);
  int kx = common_->kernelX(), ky = common_->kernelY();
  int sx = common_->strideX(), sy = common_->strideY();
  int dx = common_->dilateX(), dy = common_->dilateY();
  int px = padX_, py = padY_;
  int iw = in.width, ih = in.height, ow = out.width, oh = out.height;
  // A one-pixel-wide column is computed as a row, so the runs are long.
  if (kx == 1 && oh > 1 && ow == 1 && iw == 1 && px == 0) {
    // With height 100 and width 1, each run of neighbouring pixels would be one pixel long and a
    // tile would need a separate source for each of them. Swapping the axes gives one row of 100.
    // The packed layout of 100 x 1 and 1 x 100 is the same in memory, so no data moves.
    ow = oh;
    iw = ih;
    kx = ky;
    sx = sy;
    dx = dy;
    px = py;
    oh = ih = ky = sy = dy = 1;
    py = 0;
  }
  const int batch = in.batch;
  const int ic = ic_, oc = oc_;
  const int L = kx * ky * ic;
  // Batches lie one after another inside a channel group, so they can be treated as more pixels of
  // one plane. Two images of 5 x 7 make 70 pixels; with eP 12 that is 6 tiles, the last with 10
  // pixels.
  const int plane = batch * oh * ow;
  const int tiles = upDiv(plane, eP);
  const int threads = std::max(1, backend->threadNumber());
  // The most output rows one tile can touch. With eP 12 and width 5, a tile that starts at column
  // 4 covers 1 + 5 + 5 + 1 pixels in 4 rows, which is upDiv(12, 5) + 1.
  const int rows = upDiv(eP, ow) + 1;
  const int sourcesPerThread = kx * ky * rows;
  ChunkAllocator* alloc = backend->dynamicAllocator();
  const int64_t packBytes = int64_t(threads) * eP * roundUp(L, lP) * 4;
  // Each source takes 24 bytes: up to 8 for its pointer and 16 for its record of four 32-bit
  // integers.
  const int64_t listBytes = int64_t(threads) * sourcesPerThread * 24;
  // Chunk sizes are passed as int, so the 64-bit products are checked before they are narrowed.
  if (packBytes > INT32_MAX || listBytes > INT32_MAX) return OUT_OF_MEMORY;
  ChunkRef pack = alloc->acquireChunk(int(packBytes), false);
  if (pack.isNull()) return OUT_OF_MEMORY;
  ChunkRef list = alloc->acquireChunk(int(listBytes), false);
  if (list.isNull()) {
    alloc->releaseChunk(pack);
    return OUT_OF_MEMORY;
  }
  // Both chunks are held until both are taken, so they cannot overlap. Releasing them now lets
  // executions planned later use the same memory, while the plan keeps the addresses. Their
  // contents therefore mean nothing from one run to the next.
  alloc->releaseChunk(pack);
  alloc->releaseChunk(list);
  // No more parts than tiles, so no thread is started without work.
  taskCount_ = std::min(threads, tiles);
  uint8_t* packBase = pack.address();
  uint8_t* listBase = list.address();
  const float* weights = resource_->weight->data<float>();
  const float* bias = resource_->bias->data<float>();
  const std::vector<float> post = convolutionPostParameters();
  // The tensors' memory is read at every run (the session may place them
  // after this resize).
  const float* const* inputSlot = &runInput_;
  float* const* outputSlot = &runOutput_;
  PackLeftKernel packLeft = core->packLeftMatrix;
  PackedTileKernel tileKernel = core->multiplyPackedTile;
  PackedTilePartialKernel partialKernel = core->multiplyPackedTilePartial;
  const std::shared_ptr<SparseWeights> sparse = sparse_;
  const int tasks = taskCount_;
  // Captures its values by copy, so the plan does not depend on this function's locals. It still
  // points at runInput_, runOutput_ and the resource's weights, so this object must stay in place
  // and keep the resource for as long as the plan is used.
  task_ = [=](int tid) {
    const float* inputData = *inputSlot;
    float* outputData = *outputSlot;
    // Every part has its own stretch of both scratch chunks, so parts share no writable scratch.
    // The pointers fill the front of the list area and the records follow them.
    const float** sources = reinterpret_cast<const float**>(listBase + int64_t(tid) * sourcesPerThread * 24);
    int32_t* records = reinterpret_cast<int32_t*>(sources + sourcesPerThread);
    float* slice = reinterpret_cast<float*>(packBase + int64_t(tid) * eP * roundUp(L, lP) * 4);
    // Sizes given in bytes are the tile row, eP floats, and the distance between two output
    // channel groups: a plane of 70 pixels and groups of four floats make 70 x 4 x 4 = 1120.
    const size_t parameters[6] = {size_t(eP) * 4, size_t(L), size_t(oc), size_t(plane) * kPack * 4, 0, 0};
    // Tiles are dealt out in turn: with 3 parts and 7 tiles, part 0 computes tiles 0, 3 and 6.
    // Each tile writes its own output pixels, so the parts need no locking.
    for (int tile = tid; tile < tiles; tile += tasks) {
      const int start = tile * eP;
      const int count = std::min(eP, plane - start);
      int sourceCount = 0;
      bool clipped = false;
      int tileOffset = 0;
      int remaining = count;
      // Walks the output rows that the tile covers, counting rows straight through the batches.
      // With images of 5 x 7 and eP 12, tile 3 starts at pixel 36, which is row 5, column 1: the
      // first row of the second image. It takes 6 pixels there and 6 from the next row.
      for (int oyy = start / ow; remaining > 0; ++oyy) {
        const int x0 = oyy == start / ow ? start % ow : 0;
        const int n = std::min(remaining, ow - x0);
        const int b = oyy / oh;
        // The input row under the first tap. It is negative when that tap lies in the top padding,
        // as for output row 0 with padding 1.
        const int64_t syy = int64_t(sy) * (oyy % oh) - py;
        int fyStart, fyEnd;
        // Keeps only the kernel rows that fall inside the input. For a first row of -1, three taps
        // and dilation 1, taps 1 and 2 remain, and the missing one marks the tile as clipped.
        conv_pack::tapSpan(syy, dy, ky, ih, &fyStart, &fyEnd);
        if (fyEnd - fyStart < ky) clipped = true;
        for (int fy = fyStart; fy < fyEnd; ++fy) {
          for (int fx = 0; fx < kx; ++fx) {
            // Across the width the roles change: one tap is fixed and the span runs over the n
            // output pixels, stepping by the stride. With padding 1 and stride 1, tap 0 of output
            // pixel 0 would read column -1, so z0 becomes 1.
            const int64_t Y = int64_t(fx) * dx, origin = int64_t(x0) * sx - px + Y;
            int z0, z1;
            conv_pack::tapSpan(origin, sx, n, iw, &z0, &z1);
            if (z1 - z0 < n) clipped = true;
            if (z0 < z1) {
              sources[sourceCount] =
                  inputData + int64_t(kPack) * (int64_t(iw) * (int64_t(ih) * b + syy + fy * dy) +
                                                int64_t(x0 + z0) * sx - px + Y);
              int32_t* r = records + 4 * sourceCount;
              // The record tells the packer how many pixels to copy, how many channels each has,
              // at which tile column to start and at which depth. The depth, tap x ic, must match
              // the order in which the weights were packed.
              r[0] = z1 - z0;
              r[1] = ic;
              r[2] = tileOffset + z0;
              r[3] = (fy * kx + fx) * ic;
              ++sourceCount;
            }
          }
        }
        // Advances by the full run even when some of its taps were clipped, so every pixel keeps
        // its own column in the tile.
        tileOffset += n;
        remaining -= n;
      }
      // The packer writes only taps that lie inside the input, and the slice still holds the
      // previous tile. Clipped taps must count as zero, and so must the padding when depth is
      // rounded up to lP. An unclipped tile with lP 1 skips the cost.
      if (clipped || lP != 1) std::memset(slice, 0, size_t(eP) * roundUp(L, lP) * 4);
      // A tile that lies wholly in the padding has no sources; its slice stays zero and the
      // multiplication still runs to write its output pixels.
      if (sourceCount > 0) {
        // The second value is the distance, in pixels, between two channel groups of the input; it
        // spans all batches.
        const int32_t info[4] = {sourceCount, batch * ih * iw, eP, sx};
        packLeft(slice, sources, info, records);
      }
      float* dst = outputData + int64_t(kPack) * start;
      if (sparse)
        sparse->kernel(dst, slice, weights, size_t(count), parameters, post.data(), bias,
                       sparse->counts.data(), sparse->deltas.data());
      else if (count == eP)
        tileKernel(dst, slice, weights, parameters, post.data(), bias);
      else
        partialKernel(dst, slice, weights, size_t(count), parameters, post.data(), bias);
    }
  };
  return NO_ERROR;
}

// The two pointers must be set before the parts start, because each part reads them through the
// plan. onResize must have succeeded before.
ErrorCode DenseTiledConvolution::onExecute(const std::vector<Tensor*>& inputs,
                                           const std::vector<Tensor*>& outputs) {
  runInput_ = inputs[0]->data<float>();
  runOutput_ = outputs[0]->data<float>();
  runParts(cpu(), taskCount_, task_);
  return NO_ERROR;
}

// ---------------------------------------------------------------- weights as inputs

MultiInputTiledConvolution::MultiInputTiledConvolution(const ConvCommon* common, Backend* backend)
    : ConvolutionExecutionBase(common, backend) {}

MultiInputTiledConvolution::~MultiInputTiledConvolution() = default;

// The weight values are known only at run time, so this step checks shapes, reserves room for the
// reordered weights, the packed weights and the padded bias, and has a DenseTiledConvolution plan
// against those buffers. onExecute fills them before starting that worker.
ErrorCode MultiInputTiledConvolution::onResize(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs) {
  ConvolutionExecutionBase::onResize(inputs, outputs);
  const Tensor* w = inputs[1];
  if (w->dimensionCount != 4) return INVALID_VALUE;
  // [oc, ic, kh, kw], or [oc, kh, kw, ic] for a channel-last tensor.
  const bool channelLast = getTensorDescription(w)->format == DataFormat_NHWC;
  oc_ = w->extent(0);
  ic_ = w->extent(channelLast ? 3 : 1);
  const int kh = w->extent(channelLast ? 1 : 2), kw = w->extent(channelLast ? 2 : 3);
  area_ = kh * kw;
  const Geometry in = geometryOf(inputs[0]), out = geometryOf(outputs[0]);
  // The weights must be those of this op's kernel and of the tensors'
  // channels (groups are not split here).
  if (oc_ <= 0 || ic_ <= 0 || kh != common_->kernelY() || kw != common_->kernelX() ||
      in.channels != ic_ || out.channels != oc_ ||
      (inputs.size() > 2 && inputs[2]->elementCount() < oc_))
    return INVALID_VALUE;
  int eP, lP, hP;
  cpu()->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
  const int64_t L = int64_t(ic_) * area_;
  // L is capped before it is narrowed to int, so the rounding cannot overflow. A capped result is
  // still far too large and is refused by the size test below, which also looks at the uncapped L.
  const int64_t packedFloats = int64_t(upDiv(oc_, hP)) * hP * (upDiv(int(std::min<int64_t>(L, INT32_MAX / 2)), lP) * int64_t(lP));
  if (w->type != kFloat32) return INVALID_VALUE;
  // At most INT32_MAX / 8 floats, so that sizes in bytes stay within an int with room to spare.
  if (L * oc_ > INT32_MAX / 8 || packedFloats > INT32_MAX / 8) return OUT_OF_MEMORY;
  Backend* b = backend();
  // Each allocation is tried only if the one before it succeeded, so testing bias_ alone covers
  // all three.
  packed_ = makeBackendTensor(b, {int(packedFloats)}, STORAGE_DYNAMIC);
  reordered_ = packed_ ? makeBackendTensor(b, {int(L * oc_)}, STORAGE_DYNAMIC) : nullptr;
  // Always a padded copy of the bias: the worker reads whole blocks of four,
  // and a tensor's memory may move between this resize and the run.
  bias_ = reordered_ ? makeBackendTensor(b, {roundUp(oc_, kPack)}, STORAGE_DYNAMIC) : nullptr;
  ErrorCode code = OUT_OF_MEMORY;
  if (bias_) {
    auto resource = std::make_shared<ConvolutionResource>();
    resource->backend = b;
    resource->weight = packed_;
    resource->bias = bias_;
    // The worker is built anew at every resize and planned while the three buffers are still held,
    // so its own scratch cannot overlap them. Its resource is emptied afterwards, so this worker
    // can run but must not be planned a second time or cloned.
    worker_.reset(new DenseTiledConvolution(resource, common_, b, ic_, oc_));
    code = worker_->onResize({inputs[0]}, outputs);
    // The plan holds the buffers' addresses; the resource must not return
    // dynamic memory as static when it goes.
    resource->weight.reset();
    resource->bias.reset();
  }
  // Released after the worker's plan is made, on failure too. Later executions may use the memory
  // between runs, which is why onExecute fills all three buffers again each time.
  for (const auto& t : {bias_, reordered_, packed_})
    if (t) releaseTensorMemory(b, t.get(), STORAGE_DYNAMIC);
  return code;
}

ErrorCode MultiInputTiledConvolution::onExecute(const std::vector<Tensor*>& inputs,
                                                const std::vector<Tensor*>& outputs) {
  const Tensor* w = inputs[1];
  const float* source = w->data<float>();
  float* reordered = reordered_->data<float>();
  const int L = ic_ * area_;
  // Per output channel, depth index (tap x ic + channel) whatever the
  // weight tensor's layout.
  const DataFormat format = getTensorDescription(w)->format;
  for (int o = 0; o < oc_; ++o)
    for (int c = 0; c < ic_; ++c)
      for (int k = 0; k < area_; ++k) {
        size_t at;
        // In the packed layout the output channel acts as the batch. With 2 output channels, 6
        // input channels and 9 taps, weight o 1, c 5, k 2 sits at 1 x 4 x 2 x 9 + 4 x (9 + 2) + 1
        // = 117.
        if (format == DataFormat_NC4HW4)
          at = size_t(c / kPack) * kPack * oc_ * area_ + size_t(kPack) * (size_t(o) * area_ + k) + c % kPack;
        else if (format == DataFormat_NHWC)
          at = (size_t(o) * area_ + k) * ic_ + c;
        else
          at = (size_t(o) * ic_ + c) * area_ + k;
        // The same weight goes to 1 x 54 + 2 x 6 + 5 = 71, the order in which the worker packs its
        // tiles.
        reordered[size_t(o) * L + size_t(k) * ic_ + c] = source[at];
      }
  cpu()->coreTable()->packRightMatrix(packed_->data<float>(), reordered, size_t(oc_), size_t(L), 1);
  float* bias = bias_->data<float>();
  // Clears the whole padded buffer first, so the places beyond oc_ are zero, and the entire bias
  // is zero when there is no third input.
  std::memset(bias, 0, size_t(roundUp(oc_, kPack)) * sizeof(float));
  if (inputs.size() > 2) std::memcpy(bias, inputs[2]->data<float>(), size_t(oc_) * sizeof(float));
  return worker_->onExecute({inputs[0]}, outputs);
}

// ---------------------------------------------------------------- pointwise

PointwiseConvolutionExecution::PointwiseConvolutionExecution(const ConvCommon* common, Backend* backend,
                                           const float* weights, int weightCount,
                                           const float* bias, int biasCount)
    : ConvolutionExecutionBase(common, backend) {
  // With a single tap, the weights are already ordered output channel by input channel, so they
  // are packed without the reordering step of the tiled convolution. A failure at any point leaves
  // valid_ false.
  kind_ = ConvolutionKind::Pointwise;
  resource_ = std::make_shared<ConvolutionResource>();
  resource_->backend = backend;
  oc_ = biasCount;
  ic_ = oc_ > 0 ? weightCount / oc_ : 0;
  if (oc_ <= 0 || ic_ <= 0 || !allocateConvolutionBias(resource_.get(), bias, biasCount)) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Not Enough Memory\n");
    valid_ = false;
    return;
  }
  int eP, lP, hP;
  cpu()->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
  resource_->weight = makeBackendTensor(backend, {upDiv(oc_, hP), roundUp(ic_, lP), hP}, STORAGE_STATIC);
  if (!resource_->weight) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Not Enough Memory\n");
    valid_ = false;
    return;
  }
  cpu()->coreTable()->packRightMatrix(resource_->weight->data<float>(), weights, size_t(oc_),
                                      size_t(ic_), 1);
}

PointwiseConvolutionExecution::PointwiseConvolutionExecution(std::shared_ptr<ConvolutionResource> resource,
                                           const ConvCommon* common, Backend* backend, int ic, int oc)
    : ConvolutionExecutionBase(common, backend), resource_(std::move(resource)), ic_(ic), oc_(oc) {
  kind_ = ConvolutionKind::Pointwise;
}

// Answers like the tiled version: a null `out` is only a question, and the clone shares the packed
// weights but must be resized before it runs.
bool PointwiseConvolutionExecution::onClone(Backend* backend, const ModelOp* op, Execution** out) {
  if (!valid_) return false;
  if (out == nullptr) return true;
  *out = new PointwiseConvolutionExecution(resource_, op->paramsAsConvParams()->common(), backend, ic_, oc_);
  return true;
}

// Treats the layer as one matrix product over all pixels and cuts it into units, one per thread:
// by pixels when the plane is large, otherwise by output channels. Each valid unit gets its own
// StrassenMatMul plan, and the loops stop at the first plan that fails.
ErrorCode PointwiseConvolutionExecution::onResize(const std::vector<Tensor*>& inputs,
                                         const std::vector<Tensor*>& outputs) {
  ConvolutionExecutionBase::onResize(inputs, outputs);
  if (!channelsMatchWeights(inputs[0], outputs[0], ic_, oc_)) return INVALID_VALUE;
  CPUBackend* backend = cpu();
  int eP, lP, hP;
  backend->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
  const int threads = std::max(1, backend->threadNumber());
  const Geometry out = geometryOf(outputs[0]);
  // One plane size serves input and output alike, since the factory picks this class only when
  // height and width are unchanged.
  const int plane = out.height * out.width * geometryOf(inputs[0]).batch;
  const int ocBlocks = upDiv(oc_, kPack);
  const std::vector<float> post = convolutionPostParameters();
  ChunkAllocator* alloc = backend->dynamicAllocator();
  alloc->beginGroupPhase();
  units_.clear();
  const uint8_t* input = inputs[0]->host;
  const uint8_t* weight = resource_->weight->host;
  const uint8_t* bias = resource_->bias->host;
  uint8_t* output = outputs[0]->host;
  const int bStride = roundUp(ic_, lP) * hP;
  int code = 0;
  // With eP 12 and 4 threads, the limit is 384 pixels: a 28 x 28 plane (784) is cut by pixels and
  // a 14 x 14 plane (196) by channels. There must also be more pixels than output channel groups.
  splitByPlane_ = eP * threads * 8 < plane && ocBlocks < plane;
  if (splitByPlane_) {
    units_.resize(size_t(threads));
    const int chunk = upDiv(plane, threads);
    for (int i = 0; i < threads && code == 0; ++i) {
      const int first = i * chunk;
      const int count = std::min(plane, first + chunk) - first;
      Unit& u = units_[size_t(i)];
      if (count <= 0) continue;
      u.valid = true;
      // An offset in bytes: a unit that starts at pixel 196 begins 196 x 4 x 4 = 3136 bytes in. It
      // is the same on both sides because pixels map one to one. The strides given to the plan
      // remain those of the full plane, and all of these units use the whole weights and bias.
      u.inputOffset = u.outputOffset = first * 4 * kPack;
      u.matMul = std::make_shared<StrassenMatMul>(backend, false, 5);
      // Units run at the same time, so each is planned inside a reuse group of its own to keep its
      // scratch apart from the others'.
      alloc->openReuseGroup();
      code = u.matMul->plan(count, ic_, oc_, kPack * plane, bStride, kPack * plane,
                            input + u.inputOffset, weight, output + u.outputOffset, true, bias, post);
      alloc->closeReuseGroup();
    }
  } else {
    // A unit must begin at the start of a weight panel. With hP 8 a panel spans two channel
    // groups, so work is handed out two groups at a time.
    const int blocksPerStep = kPack < hP ? hP / kPack : 1;
    const int steps = upDiv(ocBlocks, blocksPerStep);
    const int unitCount = std::min(steps, threads);
    units_.resize(size_t(unitCount));
    // Rounded down; the last unit takes what is left. Ten steps of one group for 4 units are
    // shared as 2, 2, 2 and 4.
    const int per = blocksPerStep * (steps / unitCount);
    for (int i = 0; i < unitCount && code == 0; ++i) {
      const int s = i * per;
      const int n = i == unitCount - 1 ? ocBlocks - s : std::min(per, ocBlocks - s);
      Unit& u = units_[size_t(i)];
      if (n <= 0) continue;
      u.valid = true;
      // The first weight panel of the unit: group 6 with hP 8 starts at channel 24, which is panel
      // 3.
      const int first = (kPack * s) / hP;
      u.inputOffset = 0;
      u.weightOffset = first * hP * roundUp(ic_, lP) * 4;
      u.biasOffset = s * 4 * kPack;
      u.outputOffset = s * 4 * plane * kPack;
      // The real channel count, without padding. For 30 output channels, a unit that starts at
      // group 6 with two groups has 30 - 24 = 6 channels, not 8.
      const int h = std::min((upDiv(oc_, hP) - first) * hP, std::min(n * kPack, oc_ - s * kPack));
      u.matMul = std::make_shared<StrassenMatMul>(backend, false, 5);
      alloc->openReuseGroup();
      code = u.matMul->plan(plane, ic_, h, kPack * plane, bStride, kPack * plane, input,
                            weight + u.weightOffset, output + u.outputOffset, true,
                            bias + u.biasOffset, post);
      alloc->closeReuseGroup();
    }
  }
  alloc->endGroupPhase();
  return ErrorCode(code);
}

// Takes the addresses from the tensors at every run and adds the offsets planned at resize, so the
// tensors may have moved since then. Units left without work are skipped.
ErrorCode PointwiseConvolutionExecution::onExecute(const std::vector<Tensor*>& inputs,
                                          const std::vector<Tensor*>& outputs) {
  const uint8_t* input = inputs[0]->host;
  const uint8_t* weight = resource_->weight->host;
  const uint8_t* bias = resource_->bias->host;
  uint8_t* output = outputs[0]->host;
  std::vector<Unit>& units = units_;
  runParts(cpu(), int(units.size()), [&](int i) {
    Unit& u = units[size_t(i)];
    if (!u.valid) return;
    u.matMul->run(input + u.inputOffset, weight + u.weightOffset, bias + u.biasOffset,
                  output + u.outputOffset);
  });
  return NO_ERROR;
}

// ---------------------------------------------------------------- groups

GroupConvolutionExecution::GroupConvolutionExecution(const ConvCommon* common, Backend* backend,
                                   std::vector<std::shared_ptr<Execution>> units)
    : ConvolutionExecutionBase(common, backend), units_(std::move(units)) {
  kind_ = ConvolutionKind::Group;
  // The planar pair holds all channels and the packed pair holds one group. Units run one after
  // another, so they can all share the packed pair.
  planarInput_.reset(new Tensor(4, DIMENSION_NCHW));
  planarOutput_.reset(new Tensor(4, DIMENSION_NCHW));
  groupInput_.reset(new Tensor(4, DIMENSION_NC4HW4));
  groupOutput_.reset(new Tensor(4, DIMENSION_NC4HW4));
  for (Tensor* t : {planarInput_.get(), planarOutput_.get(), groupInput_.get(), groupOutput_.get()})
    getTensorDescription(t)->backend = backend;
  if (units_.empty()) valid_ = false;
}

// Sizes the four scratch tensors and plans every unit against the same packed pair.
ErrorCode GroupConvolutionExecution::onResize(const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs) {
  const int groups = int(units_.size());
  const Geometry in = geometryOf(inputs[0]), out = geometryOf(outputs[0]);
  // Each group reads its share of the input's channels as floats and writes
  // its share of the output's; shares that leave channels over would leave
  // output channels unwritten (or input channels unread).
  if (!floatTensors("Convolution", inputs[0], outputs[0])) return INVALID_VALUE;
  if (groups < 1 || in.channels % groups != 0 || out.channels % groups != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                        "Convolution: %d input and %d output channels do not split into %d groups\n", in.channels,
                        out.channels, groups);
    return INVALID_VALUE;
  }
  setShapeAndStrides(planarInput_.get(), {in.batch, in.channels, in.height, in.width});
  setShapeAndStrides(planarOutput_.get(), {out.batch, out.channels, out.height, out.width});
  setShapeAndStrides(groupInput_.get(), {in.batch, in.channels / groups, in.height, in.width});
  setShapeAndStrides(groupOutput_.get(), {out.batch, out.channels / groups, out.height, out.width});
  getTensorDescription(groupInput_.get())->format = DataFormat_NC4HW4;
  getTensorDescription(groupOutput_.get())->format = DataFormat_NC4HW4;
  Backend* b = backend();
  // The scratch is held while the units are planned, so that their own dynamic memory cannot
  // overlap it, and is given back afterwards for later executions to use.
  for (Tensor* t : {groupOutput_.get(), groupInput_.get(), planarInput_.get(), planarOutput_.get()})
    if (!acquireTensorMemory(b, t, STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
  ErrorCode code = NO_ERROR;
  const std::vector<Tensor*> gi = {groupInput_.get()}, go = {groupOutput_.get()};
  for (auto& unit : units_) {
    code = unit->onResize(gi, go);
    if (code != NO_ERROR) break;
  }
  for (Tensor* t : {groupOutput_.get(), groupInput_.get(), planarInput_.get(), planarOutput_.get()})
    releaseTensorMemory(b, t, STORAGE_DYNAMIC);
  return code;
}

// Unpacks the input once to planar form, then for each group packs its channels, runs its unit and
// unpacks the result, and finally packs the whole output. If a unit fails, its code is returned
// and the output tensor is left unwritten.
ErrorCode GroupConvolutionExecution::onExecute(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs) {
  const CoreKernelTable* core = static_cast<CPUBackend*>(backend())->coreTable();
  const int groups = int(units_.size());
  const Geometry in = geometryOf(inputs[0]), out = geometryOf(outputs[0]);
  const int inPlane = in.batch * in.height * in.width;
  const int outPlane = out.batch * out.height * out.width;
  const int icg = in.channels / groups, ocg = out.channels / groups;
  const int32_t inOffsets[2] = {inPlane, inPlane};
  const int32_t outOffsets[2] = {outPlane, outPlane};
  core->unpackFromNC4HW4(planarInput_->host, inputs[0]->host, size_t(inPlane), size_t(in.channels), inOffsets);
  const std::vector<Tensor*> gi = {groupInput_.get()}, go = {groupOutput_.get()};
  for (int g = 0; g < groups; ++g) {
    // Planar form is needed because a group may start inside a packed group of four. With 6
    // channels per group, the second starts at channel 6, between channels 4 and 7 of one packed
    // block, whereas in planar form it is simply 6 planes in.
    core->packToNC4HW4(groupInput_->host, planarInput_->data<float>() + int64_t(g) * icg * inPlane,
                       size_t(inPlane), size_t(icg), inOffsets);
    ErrorCode code = units_[size_t(g)]->onExecute(gi, go);
    if (code != NO_ERROR) return code;
    core->unpackFromNC4HW4(planarOutput_->data<float>() + int64_t(g) * ocg * outPlane,
                           groupOutput_->host, size_t(outPlane), size_t(ocg), outOffsets);
  }
  core->packToNC4HW4(outputs[0]->host, planarOutput_->host, size_t(outPlane), size_t(out.channels), outOffsets);
  return NO_ERROR;
}

// ---------------------------------------------------------------- factory

namespace {
// Missing attributes, a missing key and a stored 0 all give 0.
int attrInt(const SparseParams* sparse, const char* key) {
  if (sparse == nullptr || sparse->args() == nullptr) return 0;
  const AttrEntry* e = sparse->args()->LookupByKey(key);
  return e == nullptr ? 0 : e->intValue();
}
}  // namespace

// Compares the share of zero weights with a limit that depends on the block size. For 1000
// weights, 300 of them non-zero, the share is 0.7, above the 0.3 for blocks of four. A missing
// block size selects the limit 1.0, which a share of at most 1 cannot exceed, so the layer stays
// dense.
bool useSparseConvolution(int weightCount, const SparseParams* sparse) {
  static const float kThreshold[17] = {1.0f, 0.6f, 0.5f, 0.4f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f,
                                       0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f};
  const int blockOC = attrInt(sparse, "sparseBlockOC");
  const int nnz = attrInt(sparse, "NNZElement");
  if (weightCount <= 0) return false;
  const float sparsity = float(double(uint64_t(int64_t(weightCount) - nnz)) / double(uint64_t(weightCount)));
  return kThreshold[std::min(std::max(blockOC, 0), 16)] < sparsity;
}

// Picks the implementation for one ungrouped convolution. The tests run from most to least
// special: sparse weights, then 1x1 with unchanged size, then Winograd, with the dense tiled
// version taking whatever remains. The caller must check valid() on the result.
Execution* createConvolutionUnit(const Tensor* input, const Tensor* output, Backend* backend,
                                 const ConvParams* conv, const float* weights, int weightCount,
                                 const float* bias, int biasCount) {
  const ConvCommon* common = conv->common();
  const Geometry in = geometryOf(input), out = geometryOf(output);
  // The sparse path is taken only when the kernel table keeps floats at their full 4 bytes.
  if (conv->sparse() != nullptr && static_cast<const CPUBackend*>(backend)->coreTable()->floatBytes == 4 &&
      useSparseConvolution(weightCount, conv->sparse()))
    return new DenseTiledConvolution(common, backend, weights, weightCount, conv->sparse(), bias, biasCount);
  if (common->kernelX() == 1 && common->kernelY() == 1 && out.width == in.width &&
      out.height == in.height && common->strideX() == 1 && common->strideY() == 1)
    return new PointwiseConvolutionExecution(common, backend, weights, weightCount, bias, biasCount);
  const CPUBackend* cpu = static_cast<const CPUBackend*>(backend);
  if (canUseWinograd(common) && cpu->runtime()->algorithmMode != 2) {
    const int unit = bestWinogradUnit(common, input, output, cpu->threadNumber(), backend);
    // A unit of 1 or less means no Winograd tile was chosen, and the tiled convolution is used
    // instead.
    if (unit > 1)
      return new WinogradConvolutionExecution(common, input, output, backend, weights, weightCount, bias,
                                     biasCount, unit);
  }
  return new DenseTiledConvolution(common, backend, weights, weightCount, bias, biasCount);
}

// Finds the weights and the bias, decides the number of groups and builds one unit per group.
// Returns null when the op cannot be built; a unit that failed inside its constructor comes back
// as an invalid execution instead.
Execution* createConvolutionExecution(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const ModelOp* op,
                                      Backend* backend) {
  const ConvParams* conv = op->paramsAsConvParams();
  if (conv == nullptr || conv->common() == nullptr) return nullptr;
  const ConvCommon* common = conv->common();
  if (inputs.empty()) {
    // Shapes for the choice when the op has no tensors yet.
    std::unique_ptr<Tensor> in(Tensor::createUnallocated(
        {1, common->inputCount(), (common->kernelY() - 1) * common->dilateY() + common->strideY() + 1,
         (common->kernelX() - 1) * common->dilateX() + common->strideX() + 1},
        kFloat32, DIMENSION_NC4HW4));
    // Two output pixels each way match the input above: a 3 x 3 kernel with stride 2 gets an input
    // of 2 + 2 + 1 = 5, and (5 - 3) / 2 + 1 = 2. The call below passes one input, so it does not
    // come back here.
    std::unique_ptr<Tensor> out(
        Tensor::createUnallocated({1, common->outputCount(), 2, 2}, kFloat32, DIMENSION_NC4HW4));
    return createConvolutionExecution({in.get()}, {out.get()}, op, backend);
  }
  // A second input means that the weights come as a tensor, so the constants in the op are not
  // looked at.
  if (inputs.size() >= 2) return new MultiInputTiledConvolution(common, backend);
  // Owns the decoded weights that `weights` points into, so it must live until the units have been
  // built.
  std::shared_ptr<DecodedWeights> holder;
  const float* weights = nullptr;
  int weightCount = 0;
  if (conv->quantWeights() != nullptr) {
    holder = ConvolutionCommon::decodeQuantizedWeights(conv->quantWeights(), false, false);
    if (!holder) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "Memory not Enough, can't extract QORB Convolution: %s \n",
                          op->name() != nullptr ? op->name()->c_str() : "");
      return nullptr;
    }
    // Int8 codes only: computed in int8 on the CPU back end.
    if (holder->floatWeights.get() == nullptr)
      return backend->forwardType() == 0 ? createQorbInt8Convolution(inputs[0], outputs[0], op, backend, holder)
                                         : nullptr;
    weights = holder->floatWeights.get();
    weightCount = int(holder->floatWeights.count());
  } else {
    // Float weights come with their bias: a convolution without either is a
    // model whose constants were stripped (a benchmark model), which cannot
    // be run as it stands. Writers give a convolution without bias a zero
    // bias vector.
    if (conv->weight() == nullptr || conv->bias() == nullptr) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                          "%s has no weight or bias. The model may be benchmark model, please revert the weight/bias firstly\n",
                          op->name() != nullptr ? op->name()->c_str() : "");
      return nullptr;
    }
    weights = conv->weight()->data();
    weightCount = int(conv->weight()->size());
  }
  // Declared out here because `bias` may point into it until the end. Its length matters as much
  // as its zeros, since the units take their output channel count from the number of biases.
  std::vector<float> zeroBias;
  const float* bias = nullptr;
  int biasCount = 0;
  if (conv->bias() != nullptr) {
    bias = conv->bias()->data();
    biasCount = int(conv->bias()->size());
  } else {
    // Quantised weights without a bias vector: the units need one bias per
    // output channel, zero.
    zeroBias.assign(size_t(std::max(common->outputCount(), 0)), 0.0f);
    bias = zeroBias.data();
    biasCount = int(zeroBias.size());
  }
  const Geometry in = geometryOf(inputs[0]);
  // The tensor's channel count overrides the stated group number: an input of 32 channels with
  // weights for 8 is split into 4 groups.
  int groups = common->group();
  if (common->inputCount() != in.channels && common->inputCount() >= 1)
    groups = in.channels / common->inputCount();
  if (groups <= 1)
    return createConvolutionUnit(inputs[0], outputs[0], backend, conv, weights, weightCount, bias,
                                 biasCount);
  const Geometry out = geometryOf(outputs[0]);
  // These two carry only the shape of one group, for the choice of implementation; they are never
  // given memory here.
  std::unique_ptr<Tensor> subIn(Tensor::createUnallocated(
      {in.batch, in.channels / groups, in.height, in.width}, kFloat32, DIMENSION_NC4HW4));
  std::unique_ptr<Tensor> subOut(Tensor::createUnallocated(
      {out.batch, out.channels / groups, out.height, out.width}, kFloat32, DIMENSION_NC4HW4));
  const int weightsPerGroup = weightCount / groups;
  const int biasPerGroup = common->outputCount() / groups;
  // The bias has to cover every group and each group needs at least one weight; otherwise the
  // pointers below would run past the data or leave a unit empty.
  if (biasPerGroup * groups > biasCount || weightsPerGroup <= 0) return nullptr;
  std::vector<std::shared_ptr<Execution>> units;
  for (int g = 0; g < groups; ++g) {
    // Groups lie one after another in the constants: 576 weights in 4 groups are 144 each, and
    // group 2 starts at weight 288.
    Execution* e = createConvolutionUnit(subIn.get(), subOut.get(), backend, conv,
                                         weights + int64_t(g) * weightsPerGroup, weightsPerGroup,
                                         bias + int64_t(g) * biasPerGroup, biasPerGroup);
    if (e == nullptr) return nullptr;
    units.emplace_back(e);
    if (!e->valid()) {
      // The units are moved into the group, so the loop cannot go on and returns at once.
      GroupConvolutionExecution* group = new GroupConvolutionExecution(common, backend, std::move(units));
      group->markInvalid();  // the session refuses it
      return group;
    }
  }
  return new GroupConvolutionExecution(common, backend, std::move(units));
}

}  // namespace hnq
