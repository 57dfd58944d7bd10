// The int8 convolutions of the CPU back end: dense and sparse tiled, depthwise,
// and the float convolution over int8-only QORB weights, with their factories.
// Tensors are int8 NC4HW4 (float NC4HW4 for the QORB form): channel quads
// outermost, the batches inside each quad.
#include <android/log.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "hnq_core/utils.h"
#include "hnq_cpu/conv/int8_convolution.h"
#include "hnq_cpu/thread_pool.h"
#include "pack_math.h"

namespace hnq {

namespace {

using conv_pack::roundUp;
using conv_pack::upDiv;

// Tag of the lines that report a failed weight allocation; the other messages here are logged
// under kEngineLogTag.
constexpr const char* kKernelTag = "HNQJNI";

// Each size starts at 1, so a dimension the tensor lacks counts as one and products of the sizes
// stay correct.
struct Plane {
  int batch = 1, channels = 1, height = 1, width = 1;
};

// Reads the sizes in the order the format gives them. An NC4HW4 tensor goes through the second
// branch: extents {2, 6, 5, 7} give batch 2, channels 6, height 5, width 7. The channel count
// comes back unrounded, so callers apply upDiv or roundUp themselves.
Plane planeOf(const Tensor* t) {
  Plane p;
  const int n = t->dimensionCount;
  p.batch = n > 0 ? t->extent(0) : 1;
  if (getTensorDescription(t)->format == DataFormat_NHWC) {
    p.height = n > 1 ? t->extent(1) : 1;
    p.width = n > 2 ? t->extent(2) : 1;
    p.channels = n > 3 ? t->extent(3) : 1;
  } else {
    p.channels = n > 1 ? t->extent(1) : 1;
    p.height = n > 2 ? t->extent(2) : 1;
    p.width = n > 3 ? t->extent(3) : 1;
  }
  return p;
}

// The window of the im2col walk: kernel, stride, dilation and pads of the
// convolution and the input and output planes' sizes.
void setWindow(Int8Im2ColParameters& p, const ConvCommon* c, int padX, int padY, const Plane& in, const Plane& out) {
  p.dilateX = c->dilateX();
  p.dilateY = c->dilateY();
  p.strideX = c->strideX();
  p.strideY = c->strideY();
  p.kernelX = c->kernelX();
  p.kernelY = c->kernelY();
  p.padX = padX;
  p.padY = padY;
  p.inputWidth = in.width;
  p.inputHeight = in.height;
  p.outputWidth = out.width;
  p.outputHeight = out.height;
}

// Hands the body to the pool, which calls it with a part number. The bodies passed in capture
// their caller's locals by reference, so callers depend on runTask returning after the last part
// has ended.
void runParts(const CPUBackend* cpu, int parts, const std::function<void(int)>& body) {
  CPUPoolTask task;
  task.partCount = parts;
  task.function = body;
  CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
}

// At least 1, because the result ends up as a part count and as the step of the tile loops, where
// 0 would loop forever.
int threadsOf(const Backend* backend) { return std::max(1, static_cast<const CPUBackend*>(backend)->threadNumber()); }

const Int8KernelTable* int8Kernels(const Backend* backend) { return static_cast<const CPUBackend*>(backend)->int8Table(); }

// A missing record, a missing argument table and a missing key all read as 0, so callers need a
// meaning for 0; the sparse packing takes it as rows of one.
int attrInt(const SparseParams* sparse, const char* key) {
  if (sparse == nullptr || sparse->args() == nullptr) return 0;
  const AttrEntry* e = sparse->args()->LookupByKey(key);
  return e != nullptr ? e->intValue() : 0;
}

// Scratch reserved for this execution's run: all acquired, then handed back
// together, so later executions of the same plan may share the memory while
// these never overlap each other.
bool reserveScratch(Backend* backend, std::initializer_list<std::pair<std::shared_ptr<Tensor>*, std::vector<int>>> list) {
  // Holds the tensors whose memory was really acquired, so that a failure halfway hands back those
  // and not the one that failed.
  std::vector<Tensor*> held;
  bool ok = true;
  for (const auto& entry : list) {
    std::shared_ptr<Tensor>& t = *entry.first;
    t.reset(Tensor::createUnallocated(entry.second, kInt8, DIMENSION_NCHW));
    getTensorDescription(t.get())->backend = backend;
    if (!acquireTensorMemory(backend, t.get(), STORAGE_DYNAMIC)) {
      ok = false;
      break;
    }
    held.push_back(t.get());
  }
  // Runs on the failure path too, so a list that was partly acquired leaves nothing held.
  for (Tensor* t : held) releaseTensorMemory(backend, t, STORAGE_DYNAMIC);
  return ok;
}

// Replaces the resource's raw weights by their packed form, handing the old
// tensor's static memory back.
void installWeights(Int8ConvolutionResource* r, std::shared_ptr<Tensor> packed) {
  // The memory goes back through the resource's own backend, which need not be the one the caller
  // packs on. The resource is shared, so every holder sees the packed form from here on, and
  // packing it again would read packed bytes as raw ones. That is why clones use constructors that
  // do not pack.
  if (r->weight) releaseTensorMemory(r->backend, r->weight.get(), STORAGE_STATIC);
  r->weight = std::move(packed);
}

// The offset counts output channels and moves scale and bias together. The result points into the
// resource's tensors, so it is good only while those stay in place.
Int8PostParameters postOf(const Int8ConvolutionResource* r, int offset) {
  Int8PostParameters post;
  post.scale = r->scale->data<float>() + offset;
  post.bias = r->bias->data<int32_t>() + offset;
  post.maxValue = r->clampMax;
  // With an activation the lower bound is the output zero point, the code that stands for 0.0.
  // With a zero point of -10, codes below -10 are negative values and are raised to -10, which is
  // a ReLU in the quantised domain.
  post.minValue = r->reluFlag != 0 ? r->outputZeroPoint : r->clampMin;
  return post;
}

// The raw weights cover [oc][ic][kernel] (a model that says otherwise would
// have them read past their end).
bool weightsCover(const Int8ConvolutionResource* r, int64_t needed, const char* what) {
  // Compares in 64 bits and refuses a need of 0 or less, so a null weight tensor and a degenerate
  // shape both fail here. For 8 outputs, 3 inputs and a 3x3 kernel the need is 8 * 3 * 9 = 216
  // elements.
  if (r->weight && needed > 0 && int64_t(r->weight->elementCount()) >= needed) return true;
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s: %d weights do not cover %lld\n", what,
                      r->weight ? r->weight->elementCount() : 0, static_cast<long long>(needed));
  return false;
}

// Window sizes beyond this are refused (no weights of a model that loads
// cover more), so every product of them fits an int.
constexpr int64_t kLargestWindow = int64_t(1) << 24;

// kernelX x kernelY, or 0 when either is below 1 or the area is beyond any
// model's weights.
int kernelArea(const ConvCommon* c) {
  // Multiplied in 64 bits, as two large sides could wrap an int and pass for a small area; the
  // cast back is exact because the area is at most 2^24.
  const int64_t area = int64_t(c->kernelX()) * c->kernelY();
  return c->kernelX() >= 1 && c->kernelY() >= 1 && area <= kLargestWindow ? int(area) : 0;
}

// Kernel, stride and dilation of at least 1 each and windows of a sane span:
// the column kernels divide by the dilation and step by the stride.
bool windowSupported(const ConvCommon* c) {
  // The span tested is the distance from the first tap to the last: a kernel of 3 with dilation 2
  // spans (3 - 1) * 2 = 4. kernelArea comes first and rejects sides below 1, so the spans cannot
  // be negative.
  const bool ok = kernelArea(c) >= 1 && c->strideX() >= 1 && c->strideY() >= 1 && c->dilateX() >= 1 &&
                  c->dilateY() >= 1 && (int64_t(c->kernelX()) - 1) * c->dilateX() < kLargestWindow &&
                  (int64_t(c->kernelY()) - 1) * c->dilateY() < kLargestWindow && c->strideX() < kLargestWindow &&
                  c->strideY() < kLargestWindow;
  if (!ok)
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Int8 convolution: kernel %dx%d, stride %dx%d, dilation %dx%d\n",
                        c->kernelX(), c->kernelY(), c->strideX(), c->strideY(), c->dilateX(), c->dilateY());
  return ok;
}

// The executions address their tensors as channel quads of 4 (the padded
// lanes included): any other layout has fewer bytes than they write.
bool packedTensors(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  // Emptiness is tested first since the later terms index element 0. The batches must agree
  // because the run loops step through input and output with the input's batch count.
  const bool ok = !inputs.empty() && !outputs.empty() && inputs[0]->dimensionCount == 4 &&
                  outputs[0]->dimensionCount == 4 && getTensorDescription(inputs[0])->format == DataFormat_NC4HW4 &&
                  getTensorDescription(outputs[0])->format == DataFormat_NC4HW4 &&
                  inputs[0]->extent(0) == outputs[0]->extent(0);
  if (!ok) __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Int8 convolution: tensors not in packed 4-D layout\n");
  return ok;
}

// The tiled executions' clone: `make` builds the copy from the op's common
// record; a copy that is not valid is dropped and the clone refused.
template <typename Make>
bool cloneWhenValid(const ModelOp* op, Execution** out, Make make) {
  // A null `out` only asks whether cloning is possible, so nothing is built for it.
  if (out == nullptr) return true;
  const ConvParams* conv = op->paramsAsConvParams();
  if (conv == nullptr || conv->common() == nullptr) return false;
  auto* copy = make(conv->common());
  // Validity is tested before `out` is written, so a refused clone leaves the caller's pointer as
  // it was.
  if (!copy->valid()) {
    delete copy;
    return false;
  }
  *out = copy;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- base

Int8ConvolutionExecutionBase::Int8ConvolutionExecutionBase(Backend* backend, const ConvCommon* common,
                                                           std::shared_ptr<Int8ConvolutionResource> resource)
    : ConvolutionExecutionBase(common, backend), resource_(std::move(resource)) {
  // A missing resource marks the execution invalid; the packing constructors of the derived
  // classes test for the same null and return before touching weights.
  if (!resource_) valid_ = false;
}

ErrorCode Int8ConvolutionExecutionBase::onResize(const std::vector<Tensor*>& inputs,
                                                 const std::vector<Tensor*>& outputs) {
  // These checks guard all that follows: the tile arithmetic divides by and strides over values
  // that they bound, and the tensors are read as quads of 4.
  if (!resource_ || !windowSupported(common_) || !packedTensors(inputs, outputs)) return INVALID_VALUE;
  // Writes the tensors' current quantisation into the shared resource at each resize; postOf and
  // the padding fill read it from there at run time.
  Int8ConvolutionResource::updateQuantScales(resource_.get(), quantParametersOf(inputs[0]),
                                             quantParametersOf(outputs[0]));
  // The parent's resize has to run before setWindow, which reads padX_ and padY_; nothing in this
  // function sets them.
  ConvolutionExecutionBase::onResize(inputs, outputs);
  const Plane in = planeOf(inputs[0]), out = planeOf(outputs[0]);
  const int pack = cpu()->coreTable()->channelPack;
  Int8Im2ColParameters& p = im2col_;
  setWindow(p, common_, padX_, padY_, in, out);
  p.inputChannelQuads = upDiv(in.channels, pack);
  // Distance from one channel quad to the next. It includes the batch count because the batches
  // lie inside each quad: 4 lanes, an 8x8 plane and 2 batches give 4 * 8 * 8 * 2 = 512.
  p.sourceQuadStride = pack * in.height * in.width * in.batch;
  p.sourceRowStride = pack * in.width;
  p.packUnit = pack;
  batch_ = in.batch;
  inputChannels_ = in.channels;
  outputChannels_ = out.channels;
  int unit, sourceUnit, destinationUnit;
  getTileShape(&unit, &sourceUnit, &destinationUnit);
  // Tiles cover the output pixels of one batch in row order, and the last may be partial: a 7x7
  // output in tiles of 4 gives upDiv(49, 4) = 13 tiles, the last with a single pixel. The tile
  // width comes from the derived class through getTileShape.
  p.tileCount = upDiv(out.width * out.height, destinationUnit);
  // No more threads than tiles, since each thread also costs a column buffer; the outer max keeps
  // the count at 1 for an empty output.
  p.threadCount = std::max(1, std::min(p.tileCount, threadsOf(backend())));
  return NO_ERROR;
}

// ---------------------------------------------------------------- dense

Int8TiledConvolutionExecution::Int8TiledConvolutionExecution(Backend* backend, const ConvParams* conv,
                                           std::shared_ptr<Int8ConvolutionResource> resource)
    : Int8ConvolutionExecutionBase(backend, conv->common(), std::move(resource)) {
  const Int8KernelTable* k = int8Kernels(backend);
  const Int8QuantParams* int8 = conv->int8Params();
  altRequested_ = int8 != nullptr && int8->x12() == 1;
  // A first choice only; onResize picks again once it can weigh the request against the packed
  // depth.
  gemm_ = altRequested_ ? k->int8GemmTileAlt : k->int8GemmTile;
  if (!resource_) return;
  int unit, sourceUnit, destinationUnit;
  getTileShape(&unit, &sourceUnit, &destinationUnit);
  const int oc = common_->outputCount(), ic = common_->inputCount();
  const int kernel = kernelArea(common_);
  // A model with impossible counts or too few weights leaves the execution invalid, and onResize
  // then answers INVALID_VALUE instead of running.
  if (oc <= 0 || ic <= 0 || kernel <= 0 ||
      !weightsCover(resource_.get(), int64_t(oc) * ic * kernel, "Int8TiledConvolutionExecution")) {
    valid_ = false;
    return;
  }
  const int ocQuads = upDiv(oc, unit), icQuads = upDiv(ic, 4);
  const int quadsPerBlock = sourceUnit / unit;
  // The depth of one output row counted in blocks of input quads, over all kernel taps. With 6
  // input channels, a 3x3 kernel and 4 quads per block: 2 quads * 9 taps = 18 quads, so 5 blocks
  // with 2 quads left over.
  packedBlocks_ = upDiv(icQuads * kernel, quadsPerBlock);
  std::shared_ptr<Tensor> packed = makeBackendTensor(backend, {ocQuads, packedBlocks_, unit, sourceUnit},
                                                     STORAGE_STATIC, kInt8);
  if (!packed) {
    __android_log_print(ANDROID_LOG_ERROR, kKernelTag, "Memory not enough");
    valid_ = false;
    return;
  }
  int8_t* dst = packed->data<int8_t>();
  // Lanes that no weight is written to must be 0 so that they add nothing to the sums: the missing
  // channels of a last quad and the unused quads of a last block.
  std::memset(dst, 0, size_t(ocQuads) * packedBlocks_ * unit * sourceUnit);
  const int8_t* raw = resource_->weight->data<int8_t>();
  for (int o = 0; o < oc; ++o)
    for (int c = 0; c < ic; ++c)
      for (int t = 0; t < kernel; ++t) {
        // Taps are the outer order of the depth and input quads the inner one. For o = 5, c = 6, t
        // = 1 with 7 inputs, 9 taps and 5 blocks: q = 1 * 2 + 1 = 3, the target is ((1 * 5 + 0) *
        // 4 + 1) * 16 + 3 * 4 + 2 = 350 and the source (5 * 7 + 6) * 9 + 1 = 370. The 4 and 16
        // written into the formula require a unit of 4 and a source unit of 16 from the kernel
        // table.
        const int q = t * icQuads + c / 4;
        dst[((size_t(o / 4) * packedBlocks_ + q / 4) * 4 + o % 4) * 16 + (q % 4) * 4 + c % 4] =
            raw[(size_t(o) * ic + c) * kernel + t];
      }
  // Comes after the copy loop because it gives back the memory that `raw` points to.
  installWeights(resource_.get(), std::move(packed));
}

Int8TiledConvolutionExecution::Int8TiledConvolutionExecution(Backend* backend, const ConvCommon* common,
                                           std::shared_ptr<Int8ConvolutionResource> resource,
                                           Int8GemmTileKernel kernel, bool altRequested)
    : Int8ConvolutionExecutionBase(backend, common, std::move(resource)), gemm_(kernel), altRequested_(altRequested) {
  // Takes over weights that another execution has already packed. Four dimensions mark the packed
  // form {output quads, blocks, unit, source unit}, and the block count is read back from its
  // second extent.
  if (resource_ && resource_->weight && resource_->weight->dimensionCount == 4)
    packedBlocks_ = resource_->weight->extent(1);
  else
    valid_ = false;
}

// Called by the base class during its resize to size the tiles, and by this class to size the
// buffers, so both work from the same shape.
void Int8TiledConvolutionExecution::getTileShape(int* unit, int* sourceUnit, int* destinationUnit) const {
  int8Kernels(backend())->getInt8GemmTileShape(unit, sourceUnit, destinationUnit);
}

ErrorCode Int8TiledConvolutionExecution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  if (!valid_) return INVALID_VALUE;
  // Goes first because it fills im2col_, batch_ and outputChannels_, which the checks below
  // compare with the weights.
  const ErrorCode code = Int8ConvolutionExecutionBase::onResize(inputs, outputs);
  if (code != NO_ERROR) return code;
  int unit, sourceUnit, destinationUnit;
  getTileShape(&unit, &sourceUnit, &destinationUnit);
  // Computed from the tensors' channels, while packedBlocks_ came from the weights; the comparison
  // that follows is meaningful because the two have separate origins.
  im2col_.blockCount = upDiv(im2col_.kernelX * im2col_.kernelY * im2col_.inputChannelQuads, sourceUnit / unit);
  // The tensors must be the ones the weights were packed for: the column
  // tile and the product read exactly the packed blocks and quads.
  if (im2col_.blockCount != packedBlocks_ || im2col_.inputChannelQuads != upDiv(common_->inputCount(), 4) ||
      upDiv(outputChannels_, unit) != resource_->weight->extent(0)) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                        "Int8 convolution: tensors of %d input and %d output channels, weights for %d and %d\n",
                        im2col_.inputChannelQuads * 4, outputChannels_, common_->inputCount(), common_->outputCount());
    return INVALID_VALUE;
  }
  // One tile for each thread: destinationUnit columns, each as deep as a packed weight row. With 4
  // columns, a source unit of 16 and 5 blocks a thread gets 4 * 16 * 5 = 320 bytes.
  if (!reserveScratch(backend(), {{&columnBuffer_, {im2col_.threadCount, destinationUnit, sourceUnit * packedBlocks_}}}))
    return OUT_OF_MEMORY;
  // Method 1 asks for the form that keeps 16-bit lane sums over the whole
  // depth; it is taken only where those sums cannot wrap (one block).
  const Int8KernelTable* k = int8Kernels(backend());
  // A 1x1 kernel over 16 channels is 4 quads, hence one block, and may take the alternative form.
  // A 3x3 kernel over 4 channels is 9 quads, hence 3 blocks, and gets the general one even when
  // the model asks otherwise.
  gemm_ = altRequested_ && packedBlocks_ == 1 ? k->int8GemmTileAlt : k->int8GemmTile;
  return NO_ERROR;
}

ErrorCode Int8TiledConvolutionExecution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  int unit, sourceUnit, destinationUnit;
  getTileShape(&unit, &sourceUnit, &destinationUnit);
  const Int8Im2ColParameters p = im2col_;
  const Int8Im2ColKernel im2col = int8Kernels(backend())->selectInt8Im2Col(&p, inputChannels_);
  const int outputPlane = p.outputWidth * p.outputHeight, inputPlane = p.inputWidth * p.inputHeight;
  // Bytes between two quads of the same output pixel; the batches lie in between, so the plane is
  // multiplied by the batch count.
  const size_t dstStep = size_t(4) * outputPlane * batch_;
  const int ocQuads = upDiv(outputChannels_, 4);
  const Int8PostParameters post = postOf(resource_.get(), 0);
  const int8_t* input = inputs[0]->data<int8_t>();
  int8_t* output = outputs[0]->data<int8_t>();
  const int8_t* weights = resource_->weight->data<int8_t>();
  int8_t* columns = columnBuffer_->data<int8_t>();
  // Bytes of one thread's tile. It has to match the size reserved in onResize, or neighbouring
  // threads would write into each other's columns.
  const size_t slice = size_t(destinationUnit) * sourceUnit * p.blockCount;
  // Padding takes the input zero point, since that code, not 0, stands for 0.0 in the quantised
  // input.
  const int8_t fill = int8_t(resource_->inputZeroPoint);
  const Int8GemmTileKernel gemm = gemm_;
  const int batch = batch_;
  // Threads share the weights and parameters read-only. Each builds its columns in its own slice
  // and writes its own output pixels, so the parts need no locking.
  runParts(cpu(), p.threadCount, [&](int t) {
    int8_t* tile = columns + size_t(t) * slice;
    for (int n = 0; n < batch; ++n) {
      const int8_t* source = input + size_t(n) * 4 * inputPlane;
      int8_t* destination = output + size_t(n) * 4 * outputPlane;
      // Tiles are dealt out in turn: with 13 tiles and 4 threads, thread 0 takes 0, 4, 8 and 12,
      // thread 1 takes 1, 5 and 9.
      for (int i = t; i < p.tileCount; i += p.threadCount) {
        const int xStart = i * destinationUnit;
        // The last tile is cut to the pixels that remain: of 49 pixels in tiles of 4, tile 12
        // starts at 48 and holds 1. Without the cut the product would write past the plane into
        // the next batch or quad.
        const int count = std::min(outputPlane - xStart, destinationUnit);
        im2col(tile, source, fill, &p, size_t(xStart), size_t(count));
        // One call yields every output quad of these pixels: it starts at the first quad and moves
        // on by dstStep for the others.
        gemm(destination + 4 * xStart, tile, weights, size_t(p.blockCount), dstStep, size_t(ocQuads), &post,
             size_t(count));
      }
    }
  });
  return NO_ERROR;
}

bool Int8TiledConvolutionExecution::onClone(Backend* backend, const ModelOp* op, Execution** out) {
  // The clone shares the packed weights and carries the original request, not just the chosen
  // kernel, so its own onResize can decide again for its tensors.
  return cloneWhenValid(op, out, [&](const ConvCommon* common) { return new Int8TiledConvolutionExecution(backend, common, resource_, gemm_, altRequested_); });
}

// ---------------------------------------------------------------- sparse

SparseInt8TiledConvolutionExecution::SparseInt8TiledConvolutionExecution(Backend* backend, const ConvParams* conv,
                                                       std::shared_ptr<Int8ConvolutionResource> resource)
    : Int8ConvolutionExecutionBase(backend, conv->common(), std::move(resource)) {
  if (!resource_) return;
  const Int8KernelTable* k = int8Kernels(backend);
  const int oc = common_->outputCount(), ic = common_->inputCount();
  const int taps = kernelArea(common_);
  if (oc <= 0 || ic <= 0 || taps <= 0 ||
      !weightsCover(resource_.get(), int64_t(oc) * ic * taps, "SparseInt8TiledConvolutionExecution")) {
    valid_ = false;
    return;
  }
  // Collects what belongs to one packing: block size, matching kernel, and the count and delta
  // tables. Clones share it, so it is not changed once stored in sparse_.
  auto packed = std::make_shared<Packed>();
  // Only blocks of 4 have a kernel of their own; any other size is taken one
  // row at a time.
  packed->blockSize = attrInt(conv->sparse(), "sparseBlockOC") == 4 ? 4 : 1;
  // The kernel must match the block size used for counting and packing below, as it walks the
  // tables in those steps.
  packed->kernel = packed->blockSize == 4 ? k->sparseInt8MatMulBlock4 : k->sparseInt8MatMulBlock1;
  const int8_t* raw = resource_->weight->data<int8_t>();
  // Sized from the weights themselves ("NNZElement" and "blockNumber" only
  // describe them; a model that understates them must not overflow).
  size_t values = 0, blocks = 0;
  // Has to see the same block size and dimensions as the packing call; its totals decide how much
  // room that call gets.
  countSparseInt8Blocks(&values, &blocks, raw, packed->blockSize, oc, taps, ic);
  // One element more than counted, here and in the deltas, so that weights which are all zero
  // still give non-empty storage.
  std::shared_ptr<Tensor> stored = makeBackendTensor(backend, {int(values) + 1}, STORAGE_STATIC, kInt8);
  if (!stored) {
    __android_log_print(ANDROID_LOG_INFO, kKernelTag, "in: %s, out of memory!\n", "reorderWeight");
    valid_ = false;
    return;
  }
  // One entry per full block of output rows plus one per leftover row. Ten outputs in blocks of 4
  // give 2 + 2 = 4 entries; in blocks of 1 they give 10 + 0.
  packed->counts.assign(size_t(oc / packed->blockSize + oc % packed->blockSize), 0);
  packed->deltas.assign(blocks + 1, 0);
  stored->data<int8_t>()[values] = 0;
  k->packSparseInt8Weights(stored->data<int8_t>(), packed->counts.data(), packed->deltas.data(), packed->blockSize,
                           raw, oc, taps, ic, 16);
  installWeights(resource_.get(), std::move(stored));
  // Set last, so a constructor that stopped early leaves it null.
  sparse_ = std::move(packed);
}

SparseInt8TiledConvolutionExecution::SparseInt8TiledConvolutionExecution(Backend* backend, const ConvCommon* common,
                                                       std::shared_ptr<Int8ConvolutionResource> resource,
                                                       std::shared_ptr<Packed> packed)
    : Int8ConvolutionExecutionBase(backend, common, std::move(resource)), sparse_(std::move(packed)) {
  // An execution whose packing failed has no tables to pass on; its copy becomes invalid here and
  // cloneWhenValid drops it.
  if (!sparse_) valid_ = false;
}

void SparseInt8TiledConvolutionExecution::getTileShape(int* unit, int* sourceUnit, int* destinationUnit) const {
  int eP, lP, hP;
  // The table reports the tile width first and the output unit last, the reverse of this method's
  // arguments, so the assignments below cross over.
  int8Kernels(backend())->getSparseInt8TileShape(&eP, &lP, &hP);
  *unit = hP;
  *sourceUnit = lP;
  *destinationUnit = eP;
}

ErrorCode SparseInt8TiledConvolutionExecution::onResize(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs) {
  if (!valid_) return INVALID_VALUE;
  const ErrorCode code = Int8ConvolutionExecutionBase::onResize(inputs, outputs);
  if (code != NO_ERROR) return code;
  const int ic = common_->inputCount(), oc = common_->outputCount();
  // Compared in quads because the tensors are stored with padded lanes: 5 and 8 output channels
  // both take 2 quads and are accepted alike.
  if (im2col_.inputChannelQuads != upDiv(ic, 4) || upDiv(outputChannels_, 4) != upDiv(oc, 4)) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                        "Int8 convolution: tensors of %d input and %d output channels, weights for %d and %d\n",
                        im2col_.inputChannelQuads * 4, outputChannels_, ic, oc);
    return INVALID_VALUE;
  }
  int eP, lP, hP;
  int8Kernels(backend())->getSparseInt8TileShape(&eP, &lP, &hP);
  // Depth of one column in bytes, with the input channels padded to full quads: a 3x3 kernel over
  // 6 channels gives 9 * 8 = 72. Unlike the dense form it is not rounded up to blocks.
  const int L = im2col_.kernelX * im2col_.kernelY * roundUp(ic, 4);
  matmul_.eP = size_t(eP);
  // Bytes of a full tile, used in onExecute to separate the threads' buffers; the scratch below is
  // reserved with the same factors.
  matmul_.tileBytes = size_t(eP) * L;
  matmul_.depth = size_t(L);
  // The true output count, not the padded one, because the count table has entries for the real
  // rows alone.
  matmul_.outputChannels = size_t(oc);
  matmul_.cStride = size_t(batch_) * im2col_.outputHeight * im2col_.outputWidth * 4;
  // What one kernel tap takes up in a tile, all its padded channels over eP columns; in other
  // words, tileBytes divided by the kernel area.
  im2col_.destinationChannelStride = eP * roundUp(ic, 4);
  if (!reserveScratch(backend(), {{&columnBuffer_, {im2col_.threadCount, eP, L}}})) return OUT_OF_MEMORY;
  return NO_ERROR;
}

ErrorCode SparseInt8TiledConvolutionExecution::onExecute(const std::vector<Tensor*>& inputs,
                                                const std::vector<Tensor*>& outputs) {
  const Int8KernelTable* k = int8Kernels(backend());
  const Int8Im2ColParameters g = im2col_;
  const SparseInt8MatMulParameter base = matmul_;
  const int outputPlane = g.outputWidth * g.outputHeight, inputPlane = g.inputWidth * g.inputHeight;
  const Int8PostParameters post = postOf(resource_.get(), 0);
  const int8_t* input = inputs[0]->data<int8_t>();
  int8_t* output = outputs[0]->data<int8_t>();
  const int8_t* values = resource_->weight->data<int8_t>();
  int8_t* columns = columnBuffer_->data<int8_t>();
  const int8_t fill = int8_t(resource_->inputZeroPoint);
  const Packed* packed = sparse_.get();
  const int batch = batch_;
  runParts(cpu(), g.threadCount, [&](int t) {
    int8_t* tile = columns + size_t(t) * base.tileBytes;
    for (int n = 0; n < batch; ++n)
      for (int i = t; i < g.tileCount; i += g.threadCount) {
        // A private copy per tile: the pixel count differs at the end of the plane, and `base` is
        // shared by the threads.
        SparseInt8MatMulParameter p = base;
        const size_t start = size_t(i) * base.eP;
        // The unsigned subtraction cannot wrap, because i is below the tile count and so `start`
        // lies inside the output plane.
        p.count = std::min(base.eP, size_t(outputPlane) - start);
        k->int8Im2ColFill(tile, input + size_t(n) * 4 * inputPlane, fill, &g, &p, start);
        packed->kernel(output + size_t(n) * 4 * outputPlane + 4 * start, tile, values, &p, &post,
                       packed->counts.data(), packed->deltas.data());
      }
  });
  return NO_ERROR;
}

bool SparseInt8TiledConvolutionExecution::onClone(Backend* backend, const ModelOp* op, Execution** out) {
  // Values and tables describe each other, so the clone receives both from the same packing.
  return cloneWhenValid(op, out, [&](const ConvCommon* common) { return new SparseInt8TiledConvolutionExecution(backend, common, resource_, sparse_); });
}

// ---------------------------------------------------------------- depthwise

DepthwiseConvInt8Execution::DepthwiseConvInt8Execution(Backend* backend, const ConvCommon* common,
                                                       std::shared_ptr<Int8ConvolutionResource> resource)
    : Execution(backend), common_(common), resource_(std::move(resource)) {
  if (!resource_ || common_ == nullptr) {
    valid_ = false;
    return;
  }
  const int kernel = kernelArea(common_);
  const int oc = common_->outputCount();
  // Depthwise weights hold one kernel per channel, so the need has no input factor: 32 channels of
  // 3x3 take 288 elements.
  if (oc <= 0 || kernel <= 0 || !weightsCover(resource_.get(), int64_t(oc) * kernel, "DepthwiseConvInt8")) {
    valid_ = false;
    return;
  }
  const int aligned = roundUp(oc, 4);
  std::shared_ptr<Tensor> packed = makeBackendTensor(backend, {aligned * kernel}, STORAGE_STATIC, kInt8);
  if (!packed) {
    valid_ = false;
    return;
  }
  int8_t* dst = packed->data<int8_t>();
  // Clears the lanes of a last quad that no channel fills; with 6 channels, lanes 2 and 3 of the
  // second quad keep weight 0.
  std::memset(dst, 0, size_t(aligned) * kernel);
  const int8_t* raw = resource_->weight->data<int8_t>();
  // Interleaves four channels tap by tap, so one load gives the same tap for a whole quad. Channel
  // 5, tap 2 of a 3x3 kernel moves from 5 * 9 + 2 = 47 to 1 * 4 * 9 + 2 * 4 + 1 = 45.
  for (int c = 0; c < oc; ++c)
    for (int k = 0; k < kernel; ++k) dst[size_t(c / 4) * 4 * kernel + k * 4 + c % 4] = raw[size_t(c) * kernel + k];
  installWeights(resource_.get(), std::move(packed));
}

// The unnamed flag serves only to select this overload, which adopts a resource whose weights are
// already packed. It checks nothing itself; onClone tests valid_ before calling it.
DepthwiseConvInt8Execution::DepthwiseConvInt8Execution(Backend* backend, const ConvCommon* common,
                                                       std::shared_ptr<Int8ConvolutionResource> resource, bool)
    : Execution(backend), common_(common), resource_(std::move(resource)) {}

ErrorCode DepthwiseConvInt8Execution::onResize(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs) {
  if (!valid_ || !windowSupported(common_) || !packedTensors(inputs, outputs)) return INVALID_VALUE;
  Int8ConvolutionResource::updateQuantScales(resource_.get(), quantParametersOf(inputs[0]),
                                             quantParametersOf(outputs[0]));
  // The tuple holds the pads before the first column and row, then those after the last column and
  // row.
  const auto pads = ConvolutionCommon::computeFullPadding(inputs[0], outputs[0], common_);
  padX_ = std::get<0>(pads);
  padY_ = std::get<1>(pads);
  // Padding before the first column or row cannot be negative here: the
  // input rows are copied to that offset of the padded plane.
  if (padX_ < 0 || padY_ < 0) return INVALID_VALUE;
  // A negative end pad counts as 0 because onExecute copies whole input rows, and the plane must
  // have room for them.
  const int endX = std::max(0, std::get<2>(pads)), endY = std::max(0, std::get<3>(pads));
  const Plane in = planeOf(inputs[0]), out = planeOf(outputs[0]);
  const int ocQuads = upDiv(out.channels, 4);
  // One input channel per output channel, as many as the weights hold.
  if (upDiv(in.channels, 4) != ocQuads || ocQuads != upDiv(common_->outputCount(), 4)) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                        "Int8 depthwise convolution: %d input and %d output channels, weights for %d\n", in.channels,
                        out.channels, common_->outputCount());
    return INVALID_VALUE;
  }
  // Work is split over pairs of batch and channel quad, so more threads than such pairs would have
  // nothing to do.
  threadCount_ = std::max(1, std::min(in.batch * ocQuads, threadsOf(backend())));
  // The last window must lie inside the padded plane; planes beyond what an
  // int counts are refused.
  const int64_t needW = int64_t(out.width - 1) * common_->strideX() + int64_t(common_->kernelX() - 1) * common_->dilateX() + 1;
  const int64_t needH = int64_t(out.height - 1) * common_->strideY() + int64_t(common_->kernelY() - 1) * common_->dilateY() + 1;
  // The larger of what the copied input takes up and what the windows reach, so neither the row
  // copies nor the line kernel leave the plane.
  const int64_t width = std::max<int64_t>(int64_t(padX_) + endX + in.width, needW);
  const int64_t height = std::max<int64_t>(int64_t(padY_) + endY + in.height, needH);
  // Tested before the narrowing below, and with the thread count included, since reserveScratch
  // takes its extents as int.
  if (width > INT32_MAX || height > INT32_MAX || width * height * 4 * threadCount_ > INT32_MAX) return OUT_OF_MEMORY;
  paddedWidth_ = int(width);
  paddedHeight_ = int(height);
  if (!reserveScratch(backend(), {{&padded_, {threadCount_, paddedHeight_ * paddedWidth_ * 4}}})) return OUT_OF_MEMORY;
  return NO_ERROR;
}

ErrorCode DepthwiseConvInt8Execution::onExecute(const std::vector<Tensor*>& inputs,
                                                const std::vector<Tensor*>& outputs) {
  const Plane in = planeOf(inputs[0]), out = planeOf(outputs[0]);
  const int ocQuads = upDiv(out.channels, 4);
  const int items = in.batch * ocQuads;
  const int kx = common_->kernelX(), ky = common_->kernelY(), kernel = kx * ky;
  const int sx = common_->strideX(), sy = common_->strideY(), dx = common_->dilateX(), dy = common_->dilateY();
  const Int8DepthwiseLineKernel line = static_cast<const CPUBackend*>(backend())->int8Table()->int8DepthwiseLine;
  const int8_t* input = inputs[0]->data<int8_t>();
  int8_t* output = outputs[0]->data<int8_t>();
  const int8_t* weights = resource_->weight->data<int8_t>();
  int8_t* planes = padded_->data<int8_t>();
  // Size of one thread's padded plane, in step with the reservation made in onResize.
  const size_t planeBytes = size_t(paddedHeight_) * paddedWidth_ * 4;
  const int8_t fill = int8_t(resource_->inputZeroPoint);
  const int pw = paddedWidth_;
  runParts(static_cast<CPUBackend*>(backend()), threadCount_, [&](int t) {
    int8_t* plane = planes + size_t(t) * planeBytes;
    for (int w = t; w < items; w += threadCount_) {
      // Items are numbered as the planes lie in memory, quad by quad with the batches inside. With
      // 2 batches, item 5 is quad 2, batch 1, and its plane starts 5 planes in; the batch itself
      // need not be worked out.
      const int z = w / in.batch;
      const int8_t* src = input + size_t(w) * 4 * in.width * in.height;
      int8_t* dst = output + size_t(w) * 4 * out.width * out.height;
      // Fills the border with the code for 0.0, so windows that reach beyond the input read zeros
      // and the line kernel needs no edge cases.
      std::memset(plane, fill, planeBytes);
      // Places the input at (padX_, padY_) row by row, because the padded rows are `pw` pixels
      // wide and the input's may be narrower.
      for (int y = 0; y < in.height; ++y)
        std::memcpy(plane + (size_t(y + padY_) * pw + padX_) * 4, src + size_t(y) * in.width * 4,
                    size_t(in.width) * 4);
      // Scale and bias start at this quad's first channel: quad 2 uses entries 8 to 11. The
      // batches of a quad share them.
      const Int8PostParameters post = postOf(resource_.get(), 4 * z);
      // Output row oy starts at padded row sy * oy, so row 3 with stride 2 reads from row 6. The
      // steps handed over are in bytes: 4 for each pixel across and pw * 4 for each row down,
      // times stride or dilation.
      for (int oy = 0; oy < out.height; ++oy)
        line(dst + size_t(oy) * out.width * 4, plane + size_t(sy) * oy * pw * 4, weights + size_t(z) * kernel * 4,
             &post, size_t(out.width), size_t(sx) * 4, size_t(kx), size_t(ky), size_t(dx) * 4, size_t(dy) * pw * 4);
    }
  });
  return NO_ERROR;
}

bool DepthwiseConvInt8Execution::onClone(Backend* backend, const ModelOp* op, Execution** out) {
  if (out == nullptr) return true;
  const ConvParams* conv = op->paramsAsConvParams();
  // The validity test must happen here, as the constructor used for the copy would accept weights
  // that were not packed.
  if (!valid_ || conv == nullptr || conv->common() == nullptr) return false;
  *out = new DepthwiseConvInt8Execution(backend, conv->common(), resource_, true);
  return true;
}

// ---------------------------------------------------------------- QORB int8

QorbInt8Convolution::QorbInt8Convolution(const ConvCommon* common, Backend* backend, const DecodedWeights& weights,
                                         const float* bias, int biasCount)
    : Execution(backend), common_(common) {
  // The output count is the length of the bias, not the op's own count: a grouped convolution
  // gives each unit the whole op's common record but just its share of the biases.
  outputChannels_ = std::max(biasCount, 0);
  const int kernel = kernelArea(common_);
  const int count = weights.int8Weights.count();
  // The input count follows from the weights in the same way: 3456 weights for a 3x3 kernel and 32
  // outputs give 3456 / 288 = 12. Zero stands for unusable sizes and is caught next.
  inputCount_ = kernel > 0 && outputChannels_ > 0 ? count / (kernel * outputChannels_) : 0;
  if (inputCount_ <= 0) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "QORB int8 convolution: %d weights for %d outputs\n", count,
                        outputChannels_);
    valid_ = false;
    return;
  }
  const int aligned = roundUp(outputChannels_, 4);
  halfBias_.assign(size_t(aligned), 0.0f);
  // Half of each bias is stored and onExecute adds it twice; the two places must change together.
  for (int i = 0; i < biasCount; ++i) halfBias_[size_t(i)] = 0.5f * bias[i];
  // One factor per output channel at least; channels the table gives no
  // factor for read 0.
  const int alphaCount = weights.alpha.count();
  alpha_.assign(size_t(roundUp(std::max(alphaCount, outputChannels_), 4)), 0.0f);
  for (int i = 0; i < alphaCount; ++i) alpha_[size_t(i)] = weights.alpha.get()[i];
  const QuantWeights* table = weights.source;
  // Without a table the activation fields keep the values of their declarations. The field read
  // through zeroPoint() serves as the lower clamp of the quantised input, while the zero point
  // given to the quantiser is 0.
  if (table != nullptr) {
    activationScale_ = table->quantScale();
    activationMin_ = table->zeroPoint();
    activationMax_ = table->x18();
  }
  const int icQuads = upDiv(inputCount_, 4), ocQuads = upDiv(outputChannels_, 4);
  // Four input quads to a block, as in the dense form: 9 taps over 12 inputs are 27 quads, hence 7
  // blocks.
  const int blocks = upDiv(kernel * icQuads, 4);
  packed_ = makeBackendTensor(backend, {ocQuads, blocks, 4, 16}, STORAGE_STATIC, kInt8);
  // An int32 bias of zeros for the tile product, whose real bias is added later in float.
  zeroBias_ = makeBackendTensor(backend, {aligned}, STORAGE_STATIC, kInt32);
  // If one of the two was allocated and the other was not, the destructor returns the one that
  // exists.
  if (!packed_ || !zeroBias_) {
    __android_log_print(ANDROID_LOG_ERROR, kKernelTag, "Memory not enough\n");
    valid_ = false;
    return;
  }
  int8_t* dst = packed_->data<int8_t>();
  std::memset(dst, 0, size_t(ocQuads) * blocks * 64);
  std::memset(zeroBias_->host, 0, size_t(aligned) * 4);
  const int8_t* raw = weights.int8Weights.get();
  for (int o = 0; o < outputChannels_; ++o)
    for (int c = 0; c < inputCount_; ++c)
      for (int t = 0; t < kernel; ++t) {
        // The same tap-outer, quad-inner order as the dense packing, so the same column walk and
        // tile product fit both.
        const int q = t * icQuads + c / 4;
        dst[((size_t(o / 4) * blocks + q / 4) * 4 + o % 4) * 16 + (q % 4) * 4 + c % 4] =
            raw[(size_t(o) * inputCount_ + c) * kernel + t];
      }
}

// Either tensor may be null when the constructor stopped early, hence the separate tests.
QorbInt8Convolution::~QorbInt8Convolution() {
  if (packed_) releaseTensorMemory(backend(), packed_.get(), STORAGE_STATIC);
  if (zeroBias_) releaseTensorMemory(backend(), zeroBias_.get(), STORAGE_STATIC);
}

ErrorCode QorbInt8Convolution::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  // Float activations in and out: only the weights are int8 codes.
  if (!valid_ || !windowSupported(common_) || !packedTensors(inputs, outputs) ||
      !floatTensors("QORB int8 convolution", inputs[0], outputs[0]))
    return INVALID_VALUE;
  const auto pads = ConvolutionCommon::computePadding(inputs[0], outputs[0], common_);
  const Plane in = planeOf(inputs[0]), out = planeOf(outputs[0]);
  const int icQuads = upDiv(inputCount_, 4);
  // The tensors must fill the same number of quads as the weights, as onExecute takes its quad
  // counts from inputCount_ and outputChannels_.
  if (upDiv(in.channels, 4) != icQuads || upDiv(out.channels, 4) != upDiv(outputChannels_, 4)) {
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                        "QORB int8 convolution: %d input and %d output channels, weights for %d and %d\n",
                        in.channels, out.channels, inputCount_, outputChannels_);
    return INVALID_VALUE;
  }
  tileCount_ = upDiv(out.width * out.height, 4);
  threadCount_ = std::max(1, std::min(tileCount_, threadsOf(backend())));
  Int8Im2ColParameters& p = im2col_;
  setWindow(p, common_, pads.first, pads.second, in, out);
  p.inputChannelQuads = icQuads;
  // Taken from the packed tensor, so the column walk and the product agree on the depth.
  p.blockCount = packed_->extent(1);
  // The quantised input holds one batch.
  p.sourceQuadStride = 4 * in.height * in.width;
  p.sourceRowStride = 4 * in.width;
  // The quantised input is shared by the threads and holds one batch; the columns are one tile of
  // 4 pixels per thread.
  if (!reserveScratch(backend(), {{&quantInput_, {icQuads * 4 * in.height * in.width}},
                                  {&columns_, {threadCount_, 4, 16 * p.blockCount}}}))
    return OUT_OF_MEMORY;
  // Elements 2 and 3 are the clamp that onExecute reads. With no activation they are the limits of
  // float, so the clamp changes no finite value.
  std::vector<float> post = {1.0f, 1.0f, -FLT_MAX, FLT_MAX};
  if (common_->relu()) post[2] = 0.0f;
  if (common_->relu6()) {
    post[2] = 0.0f;
    post[3] = 6.0f;
  }
  post_ = post;
  return NO_ERROR;
}

ErrorCode QorbInt8Convolution::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  const Int8KernelTable* k = int8Kernels(backend());
  const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
  const Int8Im2ColParameters p = im2col_;
  const Int8Im2ColKernel im2col = k->selectInt8Im2Col(&p, inputCount_);
  const Plane in = planeOf(inputs[0]);
  const int batch = in.batch;
  const int inputPlane = p.inputWidth * p.inputHeight, outputPlane = p.outputWidth * p.outputHeight;
  const int icQuads = p.inputChannelQuads, ocQuads = upDiv(outputChannels_, 4);
  Int8PostParameters gemmPost;
  // The null scale goes with a float destination: the product's results are read back below as
  // floats, where alpha, bias and clamp are applied.
  gemmPost.scale = nullptr;
  gemmPost.bias = zeroBias_->data<int32_t>();
  const float scales[4] = {activationScale_, activationScale_, activationScale_, activationScale_};
  // Clamped before the cast, since a bound of 200 would otherwise turn into -56 as an int8.
  const int8_t lo = int8_t(std::clamp(activationMin_, -128, 127)), hi = int8_t(std::clamp(activationMax_, -128, 127));
  const float* input = inputs[0]->data<float>();
  float* output = outputs[0]->data<float>();
  int8_t* quantised = quantInput_->data<int8_t>();
  int8_t* columns = columns_->data<int8_t>();
  const int8_t* weights = packed_->data<int8_t>();
  const size_t slice = size_t(64) * p.blockCount;
  const size_t dstStep = size_t(16) * outputPlane * batch;  // bytes between float quads
  const float low = post_[2], high = post_[3];
  // Batches run one after the other because the quantised input has room for a single one.
  for (int b = 0; b < batch; ++b) {
    // Gathers this batch's quads, which lie `batch` planes apart in the input, into adjacent
    // planes. With 2 batches, quad 1 of batch 1 is read from plane 3 and stored as plane 1, as
    // sourceQuadStride expects.
    for (int z = 0; z < icQuads; ++z)
      k->quantizeFloatToInt8(input + (size_t(z) * batch + b) * inputPlane * 4, quantised + size_t(z) * inputPlane * 4,
                             size_t(inputPlane), scales, lo, hi, 0);
    float* out = output + size_t(b) * outputPlane * 4;
    runParts(cpu, threadCount_, [&](int t) {
      int8_t* tile = columns + size_t(t) * slice;
      for (int i = t; i < tileCount_; i += threadCount_) {
        const int xStart = 4 * i;
        const int count = std::min(outputPlane - xStart, 4);
        // Padding is filled with 0, which matches the zero point of 0 used for quantising just
        // above.
        im2col(tile, quantised, 0, &p, size_t(xStart), size_t(count));
        k->int8GemmTile(out + 4 * xStart, tile, weights, size_t(p.blockCount), dstStep, size_t(ocQuads), &gemmPost,
                        size_t(count));
      }
    });
    // A second pass split by output quad instead of by tile. It can start only when the first has
    // ended, because each quad's plane is written by all the tiles.
    const int parts = std::max(1, std::min(ocQuads, threadsOf(backend())));
    runParts(cpu, parts, [&](int t) {
      for (int z = t; z < ocQuads; z += parts) {
        float* y = out + size_t(z) * batch * outputPlane * 4;
        for (int i = 0; i < outputPlane; ++i)
          for (int j = 0; j < 4; ++j) {
            const float half = halfBias_[size_t(4 * z + j)];
            // Scales the raw sum and adds the bias in two halves. A sum of 10 with alpha 0.5 and
            // bias 3 gives 5 + 1.5 + 1.5 = 8, which a ReLU6 then cuts to 6.
            float v = y[4 * i + j] * alpha_[size_t(4 * z + j)] + half;
            v = v + half;
            y[4 * i + j] = std::min(std::max(v, low), high);
          }
      }
    });
  }
  return NO_ERROR;
}

// ---------------------------------------------------------------- factories

namespace {

// The convolution's int8 resource with the quantisation of the first input
// and output tensors (the output's only where there is an input).
std::shared_ptr<Int8ConvolutionResource> resourceFromTensors(const std::vector<Tensor*>& inputs,
                                                             const std::vector<Tensor*>& outputs,
                                                             const ConvParams* conv, Backend* backend) {
  // Both stay empty when the op comes without inputs, and the resource is then made without tensor
  // quantisation.
  std::vector<float> inputQuant, outputQuant;
  if (!inputs.empty()) {
    inputQuant = quantParametersOf(inputs[0]);
    if (!outputs.empty()) outputQuant = quantParametersOf(outputs[0]);
  }
  return createInt8ConvolutionResource(backend, conv, inputQuant, outputQuant);
}

}  // namespace

Execution* createConvInt8Execution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                   const ModelOp* op, Backend* backend) {
  const ConvParams* conv = op->paramsAsConvParams();
  if (conv == nullptr || conv->common() == nullptr) return nullptr;
  auto resource = resourceFromTensors(inputs, outputs, conv, backend);
  // The sparse form is taken only with quads of 4 and when the model carries both the sparse
  // record and sparse weights; everything else goes to the dense one. Either may come back invalid
  // rather than null, for instance when the resource could not be made.
  if (static_cast<const CPUBackend*>(backend)->coreTable()->channelPack == 4 && conv->sparse() != nullptr &&
      hasSparseInt8Weights(conv))
    return new SparseInt8TiledConvolutionExecution(backend, conv, resource);
  return new Int8TiledConvolutionExecution(backend, conv, resource);
}

Execution* createDepthwiseConvInt8Execution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                            const ModelOp* op, Backend* backend) {
  const ConvParams* conv = op->paramsAsConvParams();
  if (conv == nullptr || conv->common() == nullptr) return nullptr;
  auto resource = resourceFromTensors(inputs, outputs, conv, backend);
  return new DepthwiseConvInt8Execution(backend, conv->common(), resource);
}

Execution* createQorbInt8Convolution(const Tensor* input, const Tensor* output, const ModelOp* op, Backend* backend,
                                     const std::shared_ptr<DecodedWeights>& weights) {
  const ConvParams* conv = op->paramsAsConvParams();
  if (conv == nullptr || conv->common() == nullptr || !weights) return nullptr;
  const ConvCommon* common = conv->common();
  // A model without a bias vector convolves without bias.
  std::vector<float> bias(size_t(std::max(common->outputCount(), 0)), 0.0f);
  // Replaces the zeros together with their length, and that length becomes the output count of the
  // convolution built below.
  if (conv->bias() != nullptr) bias.assign(conv->bias()->begin(), conv->bias()->end());
  const Plane in = planeOf(input);
  int group = common->group();
  // When the declared input count differs from the tensor's channels it is taken as the count of
  // one group: 32 channels with a declared 8 make 4 groups. When they are equal, the op's own
  // group value stands.
  if (common->inputCount() >= 1 && common->inputCount() != in.channels) group = in.channels / common->inputCount();
  if (group <= 1) return new QorbInt8Convolution(common, backend, *weights, bias.data(), int(bias.size()));
  const int G = common->outputCount() / group;
  const int L = weights->int8Weights.count() / group;
  // Unit i reads G biases from position i * G, so a shorter bias vector would be read past its
  // end.
  if (G <= 0 || L <= 0 || int(bias.size()) < G * group) return nullptr;
  std::vector<std::shared_ptr<Execution>> units;
  // Each unit gets its own slice of weights, factors and biases, and the units follow the groups'
  // order. The empty test covers allocations that failed.
  for (int i = 0; i < group; ++i) {
    DecodedWeights part;
    part.source = weights->source;
    part.int8Weights.reset(L);
    part.alpha.reset(G);
    if (part.int8Weights.empty() || part.alpha.empty()) return nullptr;
    std::memcpy(part.int8Weights.get(), weights->int8Weights.get() + size_t(i) * L, size_t(L));
    for (int j = 0; j < G; ++j) {
      const int a = i * G + j;
      // Channels past the end of the table get factor 0, the same rule the unit's constructor
      // applies.
      part.alpha.get()[j] = a < weights->alpha.count() ? weights->alpha.get()[a] : 0.0f;
    }
    // The unit works out its own channels from the slice: 1152 weights with a 3x3 kernel and 16
    // biases give 1152 / 144 = 8 inputs.
    units.emplace_back(new QorbInt8Convolution(common, backend, part, bias.data() + size_t(i) * G, G));
  }
  auto* grouped = new GroupConvolutionExecution(common, backend, std::move(units));
  // One unusable unit makes the whole group invalid, so that it cannot run with some of its output
  // channels missing.
  for (size_t i = 0; i < grouped->unitCount(); ++i)
    if (!grouped->unit(i)->valid()) grouped->markInvalid();
  return grouped;
}

}  // namespace hnq
