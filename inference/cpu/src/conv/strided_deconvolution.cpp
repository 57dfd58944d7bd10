// Transposed convolution whose kernel spans several strides: the kernel is
// split into one sub-kernel per stride phase, every 3 x 3 tile of the input is
// multiplied by every sub-kernel (12 tiles per packed product), and the tiles'
// output spans are added into the output. No column buffer of kernel-area x
// input size is needed. A square k x k sub-kernel runs as a transposed
// Winograd F(3, k): the full convolution of a 3 x 3 tile with it is
// B [(G w G^T) . (A D A^T)] B^T, (k + 2)^2 products instead of 9 k^2. A
// sub-kernel over 6 taps is cut into blocks of at most 6 x 6 taps, each its
// own (rectangular) transform placed at the block's offset: one transform of
// k + 2 points would need interpolation points so far from zero that float
// rounding swamps the result (measured: 11 taps give errors as large as the
// output itself).
#include <android/log.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "hnq_core/utils.h"
#include "hnq_cpu/conv/convolution.h"
#include "hnq_cpu/conv/winograd_transform.h"
#include "hnq_cpu/thread_pool.h"
#include "pack_math.h"

namespace hnq {

namespace {
using conv_pack::kPack;
constexpr int kTile = 3;  // input pixels per tile side
// The largest transform (6 taps + 2); larger sub-kernels are cut into blocks.
constexpr int kMaxWinogradSize = 8;
constexpr int kMaxBlockTaps = kMaxWinogradSize - 2;
constexpr int kTransformKeys = (kMaxWinogradSize + 1) * (kMaxWinogradSize + 1);

// k taps cut into ceil(k / 6) parts as equal as possible (the longer first).
std::vector<int> blockParts(int k) {
  const int n = (k + kMaxBlockTaps - 1) / kMaxBlockTaps;
  std::vector<int> parts(size_t(n), k / n);
  for (int i = 0; i < k % n; ++i) ++parts[size_t(i)];
  return parts;
}

using conv_pack::upDiv;
using conv_pack::roundUp;

class DeconvolutionWithStride : public ConvolutionExecutionBase {
 public:
  struct SubKernelUnit {
    // Packed [oc][ic] right matrices: one per tap, or one per transformed
    // position (u x u) of a Winograd unit.
    std::shared_ptr<Tensor> weights;
    int tapsX = 0, tapsY = 0;
    int phaseX = 0, phaseY = 0;
    bool winograd = false;
    // A Winograd unit's blocks: taps [offY, offY + tapsY) x [offX, offX + tapsX)
    // of the sub-kernel as an F(3, tapsY) x F(3, tapsX) transform with
    // uY x uX positions, planes [plane, plane + uY uX) of the weights.
    struct Block {
      int offY = 0, offX = 0, tapsY = 0, tapsX = 0, uY = 0, uX = 0;
      int64_t plane = 0;
      std::vector<float> Ay, Ax, By, Bx;  // u x 3 and u x u, row order
      // Ay, Ax and By transposed: the coefficient layouts of the block
      // transform kernels.
      std::vector<float> AyT, AxT, ByT;
    };
    std::vector<Block> blocks;
  };

  DeconvolutionWithStride(const ModelOp* op, Backend* backend)
      : ConvolutionExecutionBase(op->paramsAsConvParams()->common(), backend) {
    kind_ = ConvolutionKind::Deconvolution;
    const ConvParams* conv = op->paramsAsConvParams();
    const int kx = common_->kernelX(), ky = common_->kernelY();
    const int sx = common_->strideX(), sy = common_->strideY();
    oc_ = common_->outputCount();
    std::shared_ptr<DecodedWeights> holder;
    const float* weights = nullptr;
    int weightCount = 0;
    ConvolutionCommon::resolveFloatWeights(holder, conv, weights, weightCount);
    if (weights == nullptr || oc_ <= 0 || kx <= 0 || ky <= 0) {
      valid_ = false;
      return;
    }
    ic_ = weightCount / kx / ky / oc_;
    if (ic_ <= 0) {
      valid_ = false;
      return;
    }
    resource_ = std::make_shared<ConvolutionResource>();
    resource_->backend = backend;
    resource_->bias = makeBackendTensor(backend, {roundUp(oc_, kPack)}, STORAGE_STATIC);
    if (!resource_->bias) {
      valid_ = false;
      return;
    }
    std::memset(resource_->bias->host, 0, size_t(roundUp(oc_, kPack)) * 4);
    if (conv->bias() != nullptr)
      std::memcpy(resource_->bias->host, conv->bias()->data(),
                  size_t(std::min(int(conv->bias()->size()), oc_)) * 4);
    int eP, lP, hP;
    cpu()->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
    const int64_t planeFloats = int64_t(upDiv(oc_, hP)) * hP * roundUp(ic_, lP);
    for (int phaseY = 0; phaseY < sy && phaseY < ky; ++phaseY) {
      for (int phaseX = 0; phaseX < sx && phaseX < kx; ++phaseX) {
        SubKernelUnit unit;
        unit.phaseX = phaseX;
        unit.phaseY = phaseY;
        unit.tapsY = 1 + (ky - phaseY - 1) / sy;
        unit.tapsX = 1 + (kx - phaseX - 1) / sx;
        int planes = unit.tapsX * unit.tapsY;
        if (unit.tapsX == unit.tapsY) {
          unit.winograd = true;
          const std::vector<int> parts = blockParts(unit.tapsX);
          planes = 0;
          int offY = 0;
          for (int py : parts) {
            int offX = 0;
            for (int px : parts) {
              SubKernelUnit::Block block;
              block.offY = offY;
              block.offX = offX;
              block.tapsY = py;
              block.tapsX = px;
              block.uY = py + 2;
              block.uX = px + 2;
              block.plane = planes;
              planes += block.uY * block.uX;
              unit.blocks.push_back(std::move(block));
              offX += px;
            }
            offY += py;
          }
        }
        unit.weights = makeBackendTensor(backend, {int(planeFloats * planes)}, STORAGE_STATIC);
        if (!unit.weights) {
          __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Not Enought Memory for DeconvolutionWithStride\n");
          valid_ = false;
          return;
        }
        units_.push_back(unit);
      }
    }
    // Sub-kernel taps: w[ky][kx] = weight[i][o][(phaseY + ky sy) kx + phaseX + kx sx],
    // each tap (or each transformed position G w G^T) an [oc][ic] matrix
    // packed as the right operand.
    std::vector<float> plane(size_t(oc_) * ic_);
    for (SubKernelUnit& unit : units_) {
      const int taps = unit.tapsX * unit.tapsY;
      std::vector<float> sub(size_t(ic_) * oc_ * taps);
      for (int i = 0; i < ic_; ++i)
        for (int o = 0; o < oc_; ++o)
          for (int ty = 0; ty < unit.tapsY; ++ty)
            for (int tx = 0; tx < unit.tapsX; ++tx)
              sub[(size_t(i) * oc_ + o) * taps + ty * unit.tapsX + tx] =
                  weights[(size_t(i) * oc_ + o) * kx * ky + (unit.phaseY + ty * sy) * kx + unit.phaseX + tx * sx];
      int planes = taps;
      if (unit.winograd) {
        planes = 0;
        for (const SubKernelUnit::Block& b : unit.blocks) planes += b.uY * b.uX;
        std::vector<float> transformed(size_t(ic_) * oc_ * planes);
        for (SubKernelUnit::Block& b : unit.blocks) {
          const WinogradTransformBuilder rows(kTile, b.tapsY, false, 0.5f), columns(kTile, b.tapsX, false, 0.5f);
          b.Ay = rows.A().values;
          b.By = rows.B().values;
          b.Ax = columns.A().values;
          b.Bx = columns.B().values;
          b.AyT = matrixTranspose(rows.A()).values;
          b.AxT = matrixTranspose(columns.A()).values;
          b.ByT = matrixTranspose(rows.B()).values;
          const std::vector<float>& Gy = rows.G().values;     // uY x tapsY
          const std::vector<float>& Gx = columns.G().values;  // uX x tapsX
          // Gy w Gx^T of the block's taps, for every (i, o).
          std::vector<float> half(size_t(b.uY) * b.tapsX);
          for (size_t k = 0; k < size_t(ic_) * oc_; ++k) {
            const float* w = sub.data() + k * taps;
            for (int y = 0; y < b.uY; ++y)
              for (int tx = 0; tx < b.tapsX; ++tx) {
                float v = 0.0f;
                for (int ty = 0; ty < b.tapsY; ++ty)
                  v += Gy[size_t(y) * b.tapsY + ty] * w[(b.offY + ty) * unit.tapsX + b.offX + tx];
                half[size_t(y) * b.tapsX + tx] = v;
              }
            float* out = transformed.data() + k * planes + b.plane;
            for (int y = 0; y < b.uY; ++y)
              for (int x = 0; x < b.uX; ++x) {
                float v = 0.0f;
                for (int tx = 0; tx < b.tapsX; ++tx) v += half[size_t(y) * b.tapsX + tx] * Gx[size_t(x) * b.tapsX + tx];
                out[y * b.uX + x] = v;
              }
          }
        }
        sub.swap(transformed);
      }
      float* packed = unit.weights->data<float>();
      std::memset(packed, 0, size_t(planeFloats) * planes * 4);
      for (int p = 0; p < planes; ++p) {
        for (int o = 0; o < oc_; ++o)
          for (int i = 0; i < ic_; ++i) plane[size_t(o) * ic_ + i] = sub[(size_t(i) * oc_ + o) * planes + p];
        cpu()->coreTable()->packRightMatrix(packed + planeFloats * p, plane.data(), size_t(oc_), size_t(ic_), 1);
      }
    }
  }

  size_t unitCount() const { return units_.size(); }
  size_t winogradUnitCount() const {
    return size_t(std::count_if(units_.begin(), units_.end(), [](const SubKernelUnit& u) { return u.winograd; }));
  }
  size_t winogradBlockCount() const {
    size_t n = 0;
    for (const SubKernelUnit& u : units_) n += u.blocks.size();
    return n;
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // The sub-kernels were made for ic_ input and oc_ output channels of
    // floats.
    if (!channelsMatchWeights(inputs[0], outputs[0], ic_, oc_)) return INVALID_VALUE;
    const auto pads = ConvolutionCommon::computeTransposedPadding(inputs[0], outputs[0], common_);
    padX_ = pads.first;
    padY_ = pads.second;
    CPUBackend* backend = cpu();
    int eP, lP, hP;
    backend->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
    eP_ = eP;
    threads_ = std::max(1, backend->threadNumber());
    const int kx = common_->kernelX(), ky = common_->kernelY();
    const int sx = common_->strideX(), sy = common_->strideY();
    dstXUnit_ = (kTile - 1) * sx + kx;
    dstYUnit_ = (kTile - 1) * sy + ky;
    const int icAligned = roundUp(ic_, kPack), ocBlocks = upDiv(oc_, kPack);
    sourceFloats_ = int64_t(kTile) * kTile * eP * icAligned;
    packFloats_ = int64_t(eP) * roundUp(icAligned, lP);
    productFloats_ = int64_t(ocBlocks) * eP * kPack;
    destinationFloats_ = int64_t(dstYUnit_) * dstXUnit_ * productFloats_;
    // Winograd scratch: the transformed tiles A D A^T per transform size
    // (shared by the units of that size), the half-transformed tile, and the
    // u x u products with their half-transformed form.
    int maxRows = 0, maxPositions = 0;
    transformedOffset_.assign(kTransformKeys, -1);
    winogradFloats_ = 0;
    const int64_t sourcePlane = int64_t(eP) * icAligned;
    for (const SubKernelUnit& unit : units_)
      for (const SubKernelUnit::Block& b : unit.blocks) {
        maxRows = std::max(maxRows, b.uY);
        maxPositions = std::max(maxPositions, b.uY * b.uX);
        const size_t key = size_t(b.uY) * (kMaxWinogradSize + 1) + size_t(b.uX);
        if (transformedOffset_[key] < 0) {
          transformedOffset_[key] = winogradFloats_;
          winogradFloats_ += int64_t(b.uY) * b.uX * sourcePlane;
        }
      }
    halfSourceOffset_ = winogradFloats_;
    winogradFloats_ += int64_t(maxRows) * kTile * sourcePlane;
    winogradProductOffset_ = winogradFloats_;
    winogradFloats_ += 2 * int64_t(maxPositions) * productFloats_;
    const int64_t perThread = sourceFloats_ + packFloats_ + productFloats_ + destinationFloats_ + winogradFloats_;
    if (perThread * threads_ * 4 > INT32_MAX) return OUT_OF_MEMORY;
    ChunkAllocator* alloc = backend->dynamicAllocator();
    ChunkRef scratch = alloc->acquireChunk(int(perThread * threads_ * 4), false);
    if (scratch.isNull()) return OUT_OF_MEMORY;
    scratch_ = reinterpret_cast<float*>(scratch.address());
    // Tiles past the last one read what the scratch held; their lanes are
    // never merged, but they start from zeros, not from stale values.
    std::memset(scratch_, 0, size_t(perThread) * threads_ * 4);
    alloc->releaseChunk(scratch);
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int batch = in->extent(0), ih = in->extent(2), iw = in->extent(3);
    const int oh = out->extent(2), ow = out->extent(3);
    const int sx = common_->strideX(), sy = common_->strideY();
    const int icBlocks = upDiv(ic_, kPack), ocBlocks = upDiv(oc_, kPack);
    const int eP = eP_;
    const int tilesX = upDiv(iw, kTile), tilesY = upDiv(ih, kTile);
    const int tileCount = batch * tilesX * tilesY;
    const int groups = upDiv(tileCount, eP);
    const int tasks = std::min(groups, threads_);
    const CoreKernelTable* core = cpu()->coreTable();
    const float* input = in->data<float>();
    float* output = out->data<float>();
    const size_t outPlane = size_t(batch) * oh * ow;
    std::memset(output, 0, outPlane * ocBlocks * kPack * 4);
    int lP, hP, e;
    core->getMatMulTileShape(&e, &lP, &hP);
    const int64_t planeFloats = int64_t(upDiv(oc_, hP)) * hP * roundUp(ic_, lP);
    const size_t parameters[6] = {size_t(eP) * 4, size_t(ic_), size_t(oc_), size_t(eP) * kPack * 4, 0, 0};
    const int64_t perThread = sourceFloats_ + packFloats_ + productFloats_ + destinationFloats_ + winogradFloats_;
    const int icAligned = icBlocks * kPack;
    const size_t sourcePlane = size_t(eP) * icAligned;
    bool anyPlain = false;
    for (const SubKernelUnit& unit : units_) anyPlain = anyPlain || !unit.winograd;

    auto task = [&](int tid) {
      float* source = scratch_ + perThread * tid;
      float* pack = source + sourceFloats_;
      float* product = pack + packFloats_;
      float* destination = product + productFloats_;
      float* winograd = destination + destinationFloats_;
      for (int group = tid; group < groups; group += tasks) {
        const int start = group * eP;
        const int n = std::min(tileCount - start, eP);
        // Gather: [dy][dx][input channel block][tile][4].
        for (int i = 0; i < n; ++i) {
          const int t = start + i;
          const int tx = t % tilesX, ty = (t / tilesX) % tilesY, b = t / (tilesX * tilesY);
          for (int dy = 0; dy < kTile; ++dy)
            for (int dx = 0; dx < kTile; ++dx) {
              float* dst = source + (dy * kTile + dx) * int64_t(eP) * icAligned + kPack * i;
              const int y = ty * kTile + dy, x = tx * kTile + dx;
              if (y < ih && x < iw) {
                core->copyStridedC4(input + kPack * ((int64_t(b) * ih + y) * iw + x), dst,
                                    size_t(kPack) * batch * ih * iw, size_t(eP) * kPack, size_t(icBlocks));
              } else {
                for (int z = 0; z < icBlocks; ++z) std::memset(dst + int64_t(z) * eP * kPack, 0, kPack * 4);
              }
            }
        }
        std::memset(destination, 0, size_t(destinationFloats_) * 4);
        const int32_t info[4] = {1, eP, eP, 1};
        const int32_t el[4] = {eP, ic_, 0, 0};
        for (int dy = 0; dy < kTile && anyPlain; ++dy)
          for (int dx = 0; dx < kTile; ++dx) {
            const float* plane = source + (dy * kTile + dx) * int64_t(sourcePlane);
            core->packLeftMatrix(pack, &plane, info, el);
            for (const SubKernelUnit& unit : units_) {
              if (unit.winograd) continue;
              for (int ky = 0; ky < unit.tapsY; ++ky)
                for (int kx = 0; kx < unit.tapsX; ++kx) {
                  core->multiplyPackedTile(product, pack,
                                           unit.weights->data<float>() + planeFloats * (ky * unit.tapsX + kx),
                                           parameters, nullptr, nullptr);
                  const int row = (dy + ky) * sy + unit.phaseY, column = (dx + kx) * sx + unit.phaseX;
                  float* dst = destination + (int64_t(row) * dstXUnit_ + column) * productFloats_;
                  core->accumulateStridedC4(product, dst, kPack, kPack, size_t(ocBlocks) * eP);
                }
            }
          }
        bool transformed[kTransformKeys] = {};
        for (const SubKernelUnit& unit : units_) {
          for (const SubKernelUnit::Block& b : unit.blocks) {
            const int uY = b.uY, uX = b.uX;
            const size_t key = size_t(uY) * (kMaxWinogradSize + 1) + size_t(uX);
            float* T = winograd + transformedOffset_[key];
            if (!transformed[key]) {
              // T = Ay D Ax^T over the 3 x 3 source planes: rows first
              // (H[p][j] = sum_i Ay[p][i] D[i][j]), then columns
              // (T[p][x] = sum_j H[p][j] Ax[x][j]); one plane is an element.
              float* H = winograd + halfSourceOffset_;
              const size_t planeC4 = sourcePlane / kPack;
              blockTransformLeft(source, b.AyT.data(), H, kTile, size_t(uY), kTile, planeC4);
              blockTransformRight(H, b.AxT.data(), T, size_t(uX), size_t(uY), kTile, planeC4);
              transformed[key] = true;
            }
            float* P = winograd + winogradProductOffset_;
            float* M = P + int64_t(uY) * uX * productFloats_;
            for (int p = 0; p < uY * uX; ++p) {
              const float* plane = T + size_t(p) * sourcePlane;
              core->packLeftMatrix(pack, &plane, info, el);
              core->multiplyPackedTile(P + int64_t(p) * productFloats_, pack,
                                       unit.weights->data<float>() + planeFloats * (b.plane + p), parameters, nullptr,
                                       nullptr);
            }
            // Z = By P Bx^T: M[y][q] = sum_p By[y][p] P[p][q], then Z[y][x] =
            // sum_q M[y][q] Bx[x][q], added at the block's positions.
            blockTransformLeft(P, b.ByT.data(), M, size_t(uX), size_t(uY), size_t(uY),
                               size_t(productFloats_) / kPack);
            for (int y = 0; y < uY; ++y)
              for (int x = 0; x < uX; ++x) {
                const int row = (y + b.offY) * sy + unit.phaseY, column = (x + b.offX) * sx + unit.phaseX;
                float* __restrict d = destination + (int64_t(row) * dstXUnit_ + column) * productFloats_;
                for (int q = 0; q < uX; ++q) {
                  const float c = b.Bx[size_t(x) * uX + q];
                  if (c == 0.0f) continue;
                  const float* __restrict sp = M + (int64_t(y) * uX + q) * productFloats_;
                  for (int64_t k = 0; k < productFloats_; ++k) d[k] += c * sp[k];
                }
              }
          }
        }
        // Merge the tiles' spans into the output.
        std::lock_guard<std::mutex> lock(merge_);
        for (int i = 0; i < n; ++i) {
          const int t = start + i;
          const int tx = t % tilesX, ty = (t / tilesX) % tilesY, b = t / (tilesX * tilesY);
          const int oy0 = ty * kTile * sy - padY_, ox0 = tx * kTile * sx - padX_;
          const int yEnd = std::min(oh - oy0, dstYUnit_), xEnd = std::min(ow - ox0, dstXUnit_);
          for (int yy = std::max(0, -oy0); yy < yEnd; ++yy)
            for (int xx = std::max(0, -ox0); xx < xEnd; ++xx)
              core->accumulateStridedC4(destination + (int64_t(yy) * dstXUnit_ + xx) * productFloats_ + kPack * i,
                                        output + kPack * ((int64_t(b) * oh + oy0 + yy) * ow + ox0 + xx),
                                        size_t(eP) * kPack, outPlane * kPack, size_t(ocBlocks));
        }
      }
    };
    CPUPoolTask poolTask;
    poolTask.partCount = tasks;
    poolTask.function = task;
    CPUThreadPool::runTask(std::move(poolTask), cpu()->taskSlot());
    const std::vector<float> post = convolutionPostParameters();
    core->addBiasAndClamp(output, output, resource_->bias->data<float>(), outPlane, outPlane * kPack,
                          outPlane * kPack, size_t(ocBlocks), post.data());
    return NO_ERROR;
  }

 private:
  std::shared_ptr<ConvolutionResource> resource_;
  std::vector<SubKernelUnit> units_;
  std::mutex merge_;
  int ic_ = 0, oc_ = 0, eP_ = 12, threads_ = 1;
  int dstXUnit_ = 0, dstYUnit_ = 0;
  int64_t sourceFloats_ = 0, packFloats_ = 0, productFloats_ = 0, destinationFloats_ = 0;
  int64_t winogradFloats_ = 0, halfSourceOffset_ = 0, winogradProductOffset_ = 0;
  std::vector<int64_t> transformedOffset_;
  float* scratch_ = nullptr;
};

}  // namespace

bool useStridedDeconvolution(const ConvCommon* common, const Backend* backend) {
  if (backend == nullptr || backend->forwardType() != FORWARD_CPU) return false;
  const int sx = common->strideX(), sy = common->strideY();
  if (sx < 2 && sy < 2) return false;
  if (common->dilateX() != 1 || common->dilateY() != 1) return false;
  if (sx < 1 || sy < 1) return false;
  return common->kernelX() / sx > 2 || common->kernelY() / sy > 2;
}

Execution* createStridedDeconvolution(const ModelOp* op, Backend* backend) {
  return new DeconvolutionWithStride(op, backend);
}

size_t stridedDeconvolutionUnitCount(const Execution* e) {
  return static_cast<const DeconvolutionWithStride*>(e)->unitCount();
}

size_t stridedDeconvolutionWinogradUnitCount(const Execution* e) {
  return static_cast<const DeconvolutionWithStride*>(e)->winogradUnitCount();
}

size_t stridedDeconvolutionWinogradBlockCount(const Execution* e) {
  return static_cast<const DeconvolutionWithStride*>(e)->winogradBlockCount();
}

}  // namespace hnq
