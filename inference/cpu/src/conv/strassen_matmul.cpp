/*
 * Plans a product of packed matrices as a list of units and replays that list on the thread pool.
 * Planning halves the operands by the Winograd form of Strassen's scheme (7 products instead of 8)
 * while the estimated saving is positive, then falls back to products cut along l and into tiles
 * of eP rows. Operands are views, an index into addressTable_ plus an offset, so a run can swap
 * the outer matrices without a new plan. Units run strictly in list order, and the plan relies on
 * that to reuse scratch memory and to keep intermediate products inside C.
 */
#include "hnq_cpu/conv/strassen_matmul.h"

#include <algorithm>
#include <cstring>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/thread_pool.h"
#include "pack_math.h"

namespace hnq {

namespace {
using conv_pack::kPack;
constexpr int kFloat = 4;
using conv_pack::upDiv;
}  // namespace

StrassenMatMul::StrassenMatMul(CPUBackend* backend, bool multiThread, int maxDepth)
    : maxDepth_(maxDepth), multiThread_(multiThread), backend_(backend) {}

StrassenMatMul::~StrassenMatMul() = default;

void StrassenMatMul::reset() {
  addressTable_.clear();
  units_.clear();
  strassenSteps_ = 0;
}

// Read while planning and then stored in each unit, so a changed thread number takes effect only
// with a new plan.
int StrassenMatMul::parts() const { return multiThread_ ? std::max(1, backend_->threadNumber()) : 1; }

int StrassenMatMul::plan(int e, int l, int h, int aStride, int bStride, int cStride,
                         const uint8_t* A, const uint8_t* B, uint8_t* C, bool hasBias,
                         const uint8_t* bias, const std::vector<float>& postParameters) {
  units_.clear();
  strassenSteps_ = 0;
  // Slots 0 to 3 are A, B, C and the optional bias, the order run depends on; scratch buffers are
  // appended behind them. The incoming strides count floats, while the views hold bytes.
  addressTable_ = {const_cast<uint8_t*>(A), const_cast<uint8_t*>(B), C};
  MatrixView a{0, 0, aStride * kFloat}, b{1, 0, bStride * kFloat}, c{2, 0, cStride * kFloat};
  MatrixView biasView;
  if (hasBias) {
    addressTable_.push_back(const_cast<uint8_t*>(bias));
    biasView.tableIndex = 3;
  }
  return planLevel(e, l, h, a, b, c, biasView, 0, postParameters);
}

int StrassenMatMul::planFromTensors(const std::vector<Tensor*>& inputs,
                                    const std::vector<Tensor*>& outputs,
                                    const std::vector<float>& postParameters, int lOverride,
                                    int hOverride) {
  int eP, lP, hP;
  backend_->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
  const Tensor* A = inputs[0];
  const Tensor* B = inputs[1];
  const Tensor* C = outputs[0];
  const int e = A->extent(1);
  const int l = lOverride != 0 ? lOverride : B->extent(1);
  // A zero override means the size comes from the tensors. B's block count times its block width
  // may include padding, so h is also capped by C's channels: 2 blocks of 8 against 3 output
  // blocks of 4 give min(16, 12) = 12.
  const int h = hOverride != 0 ? hOverride
                               : std::min(B->extent(0) * B->extent(2), kPack * C->extent(0));
  const bool hasBias = inputs.size() >= 3;
  return plan(e, l, h, A->stride(0), upDiv(l, lP) * lP * hP, C->stride(0), A->host, B->host,
              C->host, hasBias, hasBias ? inputs[2]->host : nullptr, postParameters);
}

// Null arguments leave the planned address in place. Only the outer matrices can be replaced, and
// a replacement must have the strides given to plan, because those are fixed inside the views.
void StrassenMatMul::run(const uint8_t* A, const uint8_t* B, const uint8_t* bias, uint8_t* C) {
  if (A != nullptr) addressTable_[0] = const_cast<uint8_t*>(A);
  if (B != nullptr) addressTable_[1] = const_cast<uint8_t*>(B);
  if (C != nullptr) addressTable_[2] = C;
  if (bias != nullptr && addressTable_.size() > 3) addressTable_[3] = const_cast<uint8_t*>(bias);
  for (const PlannedUnit& unit : units_) {
    CPUPoolTask task;
    task.function = unit.function;
    task.partCount = unit.partCount;
    CPUThreadPool::runTask(std::move(task), backend_->taskSlot());
  }
}

int StrassenMatMul::planLevel(int e, int l, int h, MatrixView A, MatrixView B, MatrixView C,
                              MatrixView bias, int depth, const std::vector<float>& post) {
  const CoreKernelTable* core = backend_->coreTable();
  int eP, lP, hP;
  core->getMatMulTileShape(&eP, &lP, &hP);
  const int hBlock = std::max(hP, kPack);
  const int hRatio = hP < kPack ? kPack / hP : 1;
  // Halves are whole tiles, and what is left over is multiplied separately at the end. With eP =
  // 12 and hP = 8, e = 50 gives eSub = 24 and h = 70 gives hSub = 32, leaving 2 rows and 6
  // columns.
  const int eSub = ((e / eP) / 2) * eP;
  const int hSub = ((h / hBlock) / 2) * hBlock;
  const int lSub = l / 2;
  // There is no remainder pass along l, so l must split into two halves that each fill whole C4
  // blocks and lP groups. The hRatio test keeps bWidth below a whole number of vectors when hP is
  // less than 4.
  if (hSub == 0 || eSub == 0 || depth >= maxDepth_ || l % (2 * kPack) != 0 ||
      l % (2 * lP) != 0 || l % (2 * hRatio) != 0)
    return planBasic(e, l, h, A, B, C, bias, post);
  {
    // The saved multiply traffic against 1.5 x the cost of the additions.
    const int saveMatMulCost =
        (e / eP) * ((eP * kPack * hSub) / kPack + eP * kPack * (lSub / kPack) + hP * lSub * (hSub / hP));
    // s0 is negative, so a larger strassenCostFactor means fewer splits. For e = 48, l = h = 64,
    // eP = 12 and hP = 8, saveMatMulCost is 7168 and s0 is -12544: the product is split only if
    // the factor is below 4/7.
    const float s1 = float(lSub) * float((4 * hP) * (hSub / hP));
    const float s2 = -7.0f * float(hSub) - 4.0f * float(lSub);
    const float s0 = s2 * float(eSub) - s1;
    const float saveCost = s0 * core->strassenCostFactor + float(saveMatMulCost);
    if (!(saveCost > 0.0f)) return planBasic(e, l, h, A, B, C, bias, post);
  }
  ChunkAllocator* alloc = backend_->dynamicAllocator();
  ChunkRef y = alloc->acquireChunk(lSub * hSub * kFloat, false);
  if (y.isNull()) return 1;
  // X first holds sums of A quarters (eSub x lSub) and later the product P1 (eSub x hSub), hence
  // the larger of the two widths.
  ChunkRef x = alloc->acquireChunk(eSub * std::max(lSub, hSub) * kFloat, false);
  if (x.isNull()) {
    alloc->releaseChunk(y);
    return 1;
  }
  ++strassenSteps_;
  addressTable_.push_back(y.address());
  const MatrixView Y{int32_t(addressTable_.size() - 1), 0, lSub * hP * kFloat};
  addressTable_.push_back(x.address());
  const MatrixView X{int32_t(addressTable_.size() - 1), 0, eSub * kPack * kFloat};

  // A and C are blocked along their columns, so the right half starts some blocks later and the
  // lower half eSub vectors into the same block. B is blocked along h: B12 is blocks away, while
  // B21 lies lSub * hP floats inside a block.
  const MatrixView A11 = A, A12 = A.plus(int64_t(lSub / kPack) * A.blockStride),
                   A21 = A.plus(int64_t(eSub) * kPack * kFloat),
                   A22 = A.plus(int64_t(lSub / kPack) * A.blockStride + int64_t(eSub) * kPack * kFloat);
  const MatrixView B11 = B, B12 = B.plus(int64_t(hSub / hP) * B.blockStride),
                   B21 = B.plus(int64_t(lSub) * hP * kFloat),
                   B22 = B.plus(int64_t(hSub / hP) * B.blockStride + int64_t(lSub) * hP * kFloat);
  const MatrixView C11 = C, C12 = C.plus(int64_t(hSub / kPack) * C.blockStride),
                   C21 = C.plus(int64_t(eSub) * kPack * kFloat),
                   C22 = C.plus(int64_t(hSub / kPack) * C.blockStride + int64_t(eSub) * kPack * kFloat);

  // One matrix operation of a unit: lines of `width` C4 vectors, one line per block.
  struct Op {
    MatrixC4Kernel kernel;
    MatrixView dst, a, b;
    int lines, width;
  };
  const int aLines = lSub / kPack, aWidth = eSub;
  const int bLines = hSub / hP, bWidth = lSub * hP / kPack;
  const int cLines = hSub / kPack, cWidth = eSub;
  const int partCount = parts();
  // Each part takes every partCount-th line of each operation, with no wait between operations.
  // Operations in one unit must therefore not read each other's results; those that do need
  // separate units.
  auto addUnit = [&](std::vector<Op> ops) {
    PlannedUnit unit;
    unit.partCount = partCount;
    unit.function = [this, ops, partCount](int p) {
      for (const Op& op : ops)
        for (int line = p; line < op.lines; line += partCount)
          op.kernel(reinterpret_cast<float*>(address(op.dst) + int64_t(line) * op.dst.blockStride),
                    reinterpret_cast<const float*>(address(op.a) + int64_t(line) * op.a.blockStride),
                    reinterpret_cast<const float*>(address(op.b) + int64_t(line) * op.b.blockStride),
                    size_t(op.width), 0, 0, 0, 1);
    };
    units_.push_back(std::move(unit));
  };
  MatrixC4Kernel add = core->addMatricesC4, sub = core->subtractMatricesC4;
  const std::vector<float> noPost;
  const MatrixView noBias;
  auto product = [&](MatrixView left, MatrixView right, MatrixView dst) {
    return planLevel(eSub, lSub, hSub, left, right, dst, noBias, depth + 1, noPost);
  };
  auto fail = [&](int code) {
    alloc->releaseChunk(x);
    alloc->releaseChunk(y);
    return code;
  };
  int code;
  // The order is tied to the storage: X and Y are overwritten step by step, and C's quarters hold
  // products until they are combined. Traced with A = [1 2; 3 4] and B = [5 6; 7 8]: P7 = -2 * 2 =
  // -4, P5 = 7 * 1 = 7, P6 = 6 * 7 = 42, P3 = -4 * 8 = -32 and P1 = 1 * 5 = 5.
  addUnit({{sub, X, A11, A21, aLines, aWidth}, {sub, Y, B22, B12, bLines, bWidth}});
  if ((code = product(X, Y, C21)) != 0) return fail(code);  // P7
  addUnit({{add, X, A21, A22, aLines, aWidth}, {sub, Y, B12, B11, bLines, bWidth}});
  if ((code = product(X, Y, C22)) != 0) return fail(code);  // P5
  addUnit({{sub, X, X, A11, aLines, aWidth}, {sub, Y, B22, Y, bLines, bWidth}});
  if ((code = product(X, Y, C12)) != 0) return fail(code);  // P6
  addUnit({{sub, X, A12, X, aLines, aWidth}});
  if ((code = product(X, B22, C11)) != 0) return fail(code);  // P3
  if ((code = product(A11, B11, X)) != 0) return fail(code);  // P1
  {
    // For the result to be right, this step must leave P1 + P6 + P5 + P3 = 22 in C12, P1 + P6 + P7
    // = 43 in C21 and P1 + P6 + P7 + P5 = 50 in C22. It has to read P3 before the next product
    // overwrites C11. Y becomes 7 - 7 = 0 for P4.
    StrassenCombineKernel combine = core->combineStrassenProducts;
    PlannedUnit unit;
    unit.partCount = partCount;
    unit.function = [this, combine, sub, C11, C12, C21, C22, X, Y, B21, cLines, cWidth, bLines,
                     bWidth, partCount](int p) {
      for (int line = p; line < cLines; line += partCount) {
        const int64_t o = int64_t(line) * C11.blockStride;
        combine(reinterpret_cast<const float*>(address(C11) + o),
                reinterpret_cast<float*>(address(C12) + o), reinterpret_cast<float*>(address(C21) + o),
                reinterpret_cast<float*>(address(C22) + o),
                reinterpret_cast<const float*>(address(X) + int64_t(line) * X.blockStride), 0,
                size_t(cWidth), 1);
      }
      for (int line = p; line < bLines; line += partCount) {
        const int64_t o = int64_t(line) * Y.blockStride;
        sub(reinterpret_cast<float*>(address(Y) + o), reinterpret_cast<const float*>(address(Y) + o),
            reinterpret_cast<const float*>(address(B21) + int64_t(line) * B21.blockStride),
            size_t(bWidth), 0, 0, 0, 1);
      }
    };
    units_.push_back(std::move(unit));
  }
  if ((code = product(A22, Y, C11)) != 0) return fail(code);  // P4
  // Takes P4 from C21 (43 - 0 = 43) before P2 reuses C11. Then C11 = P2 + P1 = 14 + 5 = 19, which
  // completes the example.
  addUnit({{sub, C21, C21, C11, cLines, cWidth}});
  if ((code = product(A12, B21, C11)) != 0) return fail(code);  // P2
  addUnit({{add, C11, C11, X, cLines, cWidth}});
  // The seven products were planned without bias or clamp, since either would spoil the sums they
  // enter. The bias is added once, to the finished quarters.
  if (!post.empty() && bias.tableIndex >= 0) addPostUnit(2 * eSub, 2 * (hSub / kPack), C, bias, post);
  int result = 0;
  // The leftover columns cover only the first 2 * eSub rows; the leftover rows below then take the
  // full h. For 50 x 70 that is 48 x 6 and 2 x 70, with no element written twice.
  if (h - 2 * hSub >= 1) {
    MatrixView remainderBias = bias.tableIndex >= 0 ? bias.plus(int64_t(2) * hSub * kFloat) : bias;
    result = planBasic(2 * eSub, l, h - 2 * hSub, A, B.plus(int64_t(2 * hSub / hP) * B.blockStride),
                       C.plus(int64_t(2 * hSub / kPack) * C.blockStride), remainderBias, post);
  }
  if (result == 0 && e - 2 * eSub >= 1)
    result = planBasic(e - 2 * eSub, l, h, A.plus(int64_t(2) * eSub * kPack * kFloat), B,
                       C.plus(int64_t(2) * eSub * kPack * kFloat), bias, post);
  // Held until here so that nested plans could not get the same memory for their own scratch.
  alloc->releaseChunk(x);
  alloc->releaseChunk(y);
  return result;
}

void StrassenMatMul::addPostUnit(int e, int lines, MatrixView C, MatrixView bias,
                                 const std::vector<float>& post) {
  AddBiasAndClampKernel kernel = backend_->coreTable()->addBiasAndClamp;
  const int partCount = parts();
  PlannedUnit unit;
  unit.partCount = partCount;
  std::vector<float> postCopy = post;
  unit.function = [this, kernel, C, bias, e, lines, partCount, postCopy](int p) {
    for (int line = p; line < lines; line += partCount) {
      float* c = reinterpret_cast<float*>(address(C) + int64_t(line) * C.blockStride);
      kernel(c, c, reinterpret_cast<const float*>(address(bias)) + line * kPack, size_t(e), 0, 0, 1,
             postCopy.data());
    }
  };
  units_.push_back(std::move(unit));
}

int StrassenMatMul::planBasic(int e, int l, int h, MatrixView A, MatrixView B, MatrixView C,
                              MatrixView bias, const std::vector<float>& post) {
  int eP, lP, hP;
  backend_->coreTable()->getMatMulTileShape(&eP, &lP, &hP);
  // Limits one packed slice of A plus one block of B to 32768 floats. With eP = 12 and hP = 8 the
  // limit is 1638, rounded down to 1636 so that chunks start on a C4 block; l = 4000 becomes 1636,
  // 1636 and 728.
  const int lLimit = 32768 / (std::min(e, eP) + hP);
  if (lLimit >= l) return planTiled(e, l, h, A, B, C, bias, post);
  const int step = std::max(lP, kPack);
  const int lChunk = (lLimit / step) * step;
  const int chunks = upDiv(l, lChunk);
  ChunkAllocator* alloc = backend_->dynamicAllocator();
  ChunkRef t = alloc->acquireChunk(e * upDiv(h, kPack) * kPack * kFloat, false);
  if (t.isNull()) return 1;
  addressTable_.push_back(t.address());
  const MatrixView T{int32_t(addressTable_.size() - 1), 0, e * kPack * kFloat};
  const std::vector<float> noPost;
  const MatrixView noBias;
  MatrixC4Kernel add = backend_->coreTable()->addMatricesC4;
  const int partCount = parts();
  const int lines = upDiv(h, kPack);
  for (int i = 0; i < chunks; ++i) {
    const int lStart = i * lChunk;
    const int lCount = std::min(l - lStart, lChunk);
    int code;
    // The first chunk writes straight into C, so C needs no clearing. Later chunks share T, which
    // works because each one is added to C before the next unit overwrites it.
    if (i == 0) {
      code = planTiled(e, lCount, h, A, B, C, noBias, noPost);
    } else {
      code = planTiled(e, lCount, h, A.plus(int64_t(lStart / kPack) * A.blockStride),
                       B.plus(int64_t(lStart) * hP * kFloat), T, noBias, noPost);
      if (code == 0) {
        PlannedUnit unit;
        unit.partCount = partCount;
        unit.function = [this, add, C, T, e, lines, partCount](int p) {
          for (int y = p; y < lines; y += partCount) {
            float* c = reinterpret_cast<float*>(address(C) + int64_t(y) * C.blockStride);
            add(c, c, reinterpret_cast<const float*>(address(T) + int64_t(y) * T.blockStride),
                size_t(e), 0, 0, 0, 1);
          }
        };
        units_.push_back(std::move(unit));
      }
    }
    if (code != 0) {
      alloc->releaseChunk(t);
      return code;
    }
  }
  if (!post.empty() && bias.tableIndex >= 0) addPostUnit(e, lines, C, bias, post);
  alloc->releaseChunk(t);
  return 0;
}

int StrassenMatMul::planTiled(int e, int l, int h, MatrixView A, MatrixView B, MatrixView C,
                              MatrixView bias, const std::vector<float>& post) {
  const CoreKernelTable* core = backend_->coreTable();
  int eP, lP, hP;
  core->getMatMulTileShape(&eP, &lP, &hP);
  const int partCount = parts();
  const int64_t sliceBytes = int64_t(eP) * upDiv(l, lP) * lP * kFloat;
  if (sliceBytes * partCount > INT32_MAX) return 1;
  ChunkAllocator* alloc = backend_->dynamicAllocator();
  ChunkRef buffer = alloc->acquireChunk(int(sliceBytes * partCount), false);
  if (buffer.isNull()) return 1;
  uint8_t* tileBuffer = buffer.address();
  const int tiles = e / eP;
  const int eRemain = e % eP;
  // Bytes to skip between B blocks when the view is part of a larger matrix. A half with l = 32
  // and hP = 8 inside blocks of l = 64 gives 2048 - 1024 = 1024.
  const int64_t bExtra = int64_t(B.blockStride) - int64_t(kFloat) * hP * upDiv(l, lP) * lP;
  // The distance between A's blocks in C4 vectors, taken from the stride because a view of 24 rows
  // may lie in a matrix of 48.
  const int aBlocks = A.blockStride / kFloat / kPack;
  struct Params {
    size_t p[6];
  } params{{size_t(eRemain) * kFloat, size_t(l), size_t(h), size_t(C.blockStride), 0, size_t(bExtra)}};
  const bool hasPost = !post.empty();
  std::vector<float> postCopy = post;
  PackLeftKernel packLeft = core->packLeftMatrix;
  PackedTileKernel tile = core->multiplyPackedTile;
  PackedTilePartialKernel partial = core->multiplyPackedTilePartial;
  PlannedUnit unit;
  unit.partCount = partCount;
  unit.function = [=](int p) {
    float* slice = reinterpret_cast<float*>(tileBuffer + int64_t(p) * l * eP * kFloat);
    const float* postData = hasPost ? postCopy.data() : nullptr;
    const float* biasData =
        bias.tableIndex >= 0 ? reinterpret_cast<const float*>(address(bias)) : nullptr;
    // Addresses are looked up when the unit runs, not when it is planned; otherwise matrices
    // passed to run would be ignored.
    const uint8_t* a = address(A);
    const float* b = reinterpret_cast<const float*>(address(B));
    uint8_t* c = address(C);
    for (int t = p; t < tiles; t += partCount) {
      const float* src = reinterpret_cast<const float*>(a + int64_t(t) * eP * kPack * kFloat);
      const int32_t info[4] = {1, aBlocks, eP, 1};
      const int32_t el[4] = {eP, l, 0, 0};
      packLeft(slice, &src, info, el);
      tile(reinterpret_cast<float*>(c + int64_t(t) * eP * kPack * kFloat), slice, b, params.p,
           postData, biasData);
    }
    // The last part also takes the rows that fill no tile. For e = 50, eP = 12 and 3 parts, part 0
    // does tiles 0 and 3, part 1 tile 1, and part 2 tile 2 and the final 2 rows.
    if (p == partCount - 1 && eRemain >= 1) {
      const float* src = reinterpret_cast<const float*>(a + int64_t(tiles) * eP * kPack * kFloat);
      const int32_t info[4] = {1, aBlocks, eRemain, 1};
      const int32_t el[4] = {eRemain, l, 0, 0};
      packLeft(slice, &src, info, el);
      partial(reinterpret_cast<float*>(c + int64_t(tiles) * eP * kPack * kFloat), slice, b,
              size_t(eRemain), params.p, postData, biasData);
    }
  };
  units_.push_back(std::move(unit));
  // Later units may be given the same buffer. That does no harm, as units do not overlap in time
  // and each slice is packed just before it is multiplied.
  alloc->releaseChunk(buffer);
  return 0;
}

}  // namespace hnq
