// Op type 39 MatMul: single-row and single-column products read the operands
// in place; every other shape is packed into C4 form and planned on the
// Strassen product.
#include <algorithm>
#include <cfloat>
#include <cstring>

#include "hnq_cpu/conv/convolution.h"
#include "hnq_cpu/thread_pool.h"
#include "pack_math.h"

namespace hnq {

namespace {
using conv_pack::kPack;
using conv_pack::upDiv;
using conv_pack::roundUp;
}  // namespace

// Shapes are not known here, so only the planner is made. The 5 caps how many times the Strassen
// plan may halve a product in a row.
CPUMatMul::CPUMatMul(Backend* backend, bool transposeA, bool transposeB, bool rowMajorOutput,
                     bool useThreads)
    : Execution(backend),
      transposeA_(transposeA),
      transposeB_(transposeB),
      rowMajorOutput_(rowMajorOutput),
      useThreads_(useThreads) {
  strassen_ = std::make_shared<StrassenMatMul>(static_cast<CPUBackend*>(backend), useThreads, 5);
}

// Records the work as closures that run replays: preSteps_ pack the operands, postSteps_ write the
// output. The vector cases leave preSteps_ empty, which run takes as the sign to skip the Strassen
// product. The lists are cleared first, or a second resize would append to the old plan.
ErrorCode CPUMatMul::onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  CPUBackend* cpu = static_cast<CPUBackend*>(backend());
  const CoreKernelTable* core = cpu->coreTable();
  preSteps_.clear();
  postSteps_.clear();
  strassen_->reset();
  // Operand counts and shapes come from the model: a damaged one may give
  // fewer operands, operands that are not matrices or disagree, or an output
  // or bias smaller than what the product writes and reads.
  if (inputs.size() < 2 || outputs.empty() || inputs[0]->dimensionCount != 2 ||
      inputs[1]->dimensionCount != 2)
    return INVALID_VALUE;
  const Tensor* A = inputs[0];
  const Tensor* B = inputs[1];
  // With the transposes applied, the product is e x l times l x h. An A stored as 3 x 5 with
  // transposeA_ set gives e = 5 and l = 3.
  const int e = A->extent(transposeA_ ? 1 : 0);
  const int l = A->extent(transposeA_ ? 0 : 1);
  const int h = B->extent(transposeB_ ? 0 : 1);
  if (e <= 0 || l <= 0 || h <= 0 || B->extent(transposeB_ ? 1 : 0) != l ||
      int64_t(outputs[0]->elementCount()) < int64_t(e) * h ||
      (inputs.size() >= 3 && inputs[2]->elementCount() < h))
    return INVALID_VALUE;
  const int T = useThreads_ ? std::max(1, cpu->threadNumber()) : 1;
  if (h == 1) {
    // A single column lies the same way in memory whether transposed or not, so only transposeA_
    // is passed on. p and k are copied because the closure outlives this call.
    MatMulParameters p{e, l, 1, T, uint8_t(transposeA_), 0};
    MatMulVectorKernel k = core->matMulSingleColumn;
    postSteps_.push_back({[p, k](int part, const float* a, const float* b, const float* bias, float* c) {
                            k(c, a, b, bias, &p, part);
                          },
                          T});
    return NO_ERROR;
  }
  // The mirror case: only transposeB_ matters for a one-row A. A 1 x 1 result has already left
  // through the branch above.
  if (e == 1) {
    MatMulParameters p{1, l, h, T, 0, uint8_t(transposeB_)};
    MatMulVectorKernel k = core->matMulSingleRow;
    postSteps_.push_back({[p, k](int part, const float* a, const float* b, const float* bias, float* c) {
                            k(c, a, b, bias, &p, part);
                          },
                          T});
    return NO_ERROR;
  }
  int eP, lP, hP;
  core->getMatMulTileShape(&eP, &lP, &hP);
  ChunkAllocator* alloc = cpu->dynamicAllocator();
  // Computed in 64 bits because acquireChunk takes an int. With e = 10 and l = 6, A needs two C4
  // blocks of 10 vectors: 4 * 10 * 2 floats, 320 bytes.
  const int64_t atBytes = int64_t(kPack) * e * upDiv(l, kPack) * 4;
  const int64_t btBytes = int64_t(roundUp(h, hP)) * roundUp(l, lP) * 4;
  const int64_t ctBytes = int64_t(kPack) * e * upDiv(h, kPack) * 4;
  if (atBytes > INT32_MAX || btBytes > INT32_MAX || ctBytes > INT32_MAX) return OUT_OF_MEMORY;
  ChunkRef at = alloc->acquireChunk(int(atBytes), false);
  ChunkRef bt = alloc->acquireChunk(int(btBytes), false);
  ChunkRef ct = alloc->acquireChunk(int(ctBytes), false);
  auto releaseAll = [&] {
    for (ChunkRef r : {at, bt, ct})
      if (!r.isNull()) alloc->releaseChunk(r);
  };
  if (at.isNull() || bt.isNull() || ct.isNull()) {
    releaseAll();
    return OUT_OF_MEMORY;
  }
  float* AT = reinterpret_cast<float*>(at.address());
  float* BT = reinterpret_cast<float*>(bt.address());
  float* CT = reinterpret_cast<float*>(ct.address());
  const bool tb = transposeB_, ta = transposeA_;
  PackRightKernel packRight = core->packRightMatrix;
  preSteps_.push_back({[=](int, const float*, const float* b, const float*) {
                         packRight(BT, b, size_t(h), size_t(l), tb ? 1 : 0);
                       },
                       1});
  // A transposed A is stored with l as its first axis, like planar channels; otherwise l is the
  // last axis, like interleaved channels. Both become C4 blocks along l.
  PackKernel packA = ta ? core->packToNC4HW4 : core->packNHWCToNC4HW4;
  preSteps_.push_back({[=](int, const float* a, const float*, const float*) {
                         const int32_t offsets[2] = {e, e};
                         packA(AT, a, size_t(e), size_t(l), offsets);
                       },
                       1});
  const uint8_t* biasAddress = nullptr;
  ChunkRef padded;
  biasDirect_ = false;
  if (inputs.size() >= 3) {
    const int n = inputs[2]->elementCount();
    // The bias is read in groups of four floats, so 6 values are copied into a buffer of 8 whose
    // last two are 0. The copy is a pre-step because the values may change between runs.
    if (n % 4 != 0) {
      padded = alloc->acquireChunk(roundUp(n, 4) * 4, false);
      if (padded.isNull()) {
        releaseAll();
        return OUT_OF_MEMORY;
      }
      float* P = reinterpret_cast<float*>(padded.address());
      preSteps_.push_back({[=](int, const float*, const float*, const float* bias) {
                             std::memset(P, 0, size_t(roundUp(n, 4)) * 4);
                             std::memcpy(P, bias, size_t(n) * 4);
                           },
                           1});
      biasAddress = padded.address();
    } else {
      biasDirect_ = true;
      biasAddress = inputs[2]->host;
    }
  }
  // The packed buffers are still held here, so scratch acquired while planning cannot overlap
  // them. Strides are in floats per block. The post list must not be empty, since the planner adds
  // a separate bias unit only when it has one.
  const int code = strassen_->plan(e, l, h, kPack * e, roundUp(l, lP) * hP, kPack * e, at.address(),
                                   bt.address(), ct.address(), inputs.size() >= 3, biasAddress,
                                   {1.0f, 1.0f, -FLT_MAX, FLT_MAX});
  if (!padded.isNull()) alloc->releaseChunk(padded);
  if (code != 0) {
    releaseAll();
    return ErrorCode(code);
  }
  PackKernel unpack = rowMajorOutput_ ? core->unpackNC4HW4ToNHWC : core->unpackFromNC4HW4;
  postSteps_.push_back({[=](int, const float*, const float*, const float*, float* c) {
                          const int32_t offsets[2] = {e, e};
                          unpack(c, CT, size_t(e), size_t(h), offsets);
                        },
                        1});
  // The recorded steps go on using these addresses after the release, so the packed data has to be
  // rebuilt by the pre-steps on every run.
  releaseAll();
  return NO_ERROR;
}

void CPUMatMul::run(const float* A, const float* B, float* C, const float* bias) {
  const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
  for (auto& step : preSteps_) {
    CPUPoolTask task;
    task.partCount = step.second;
    auto& f = step.first;
    task.function = [&](int part) { f(part, A, B, bias); };
    CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
  }
  // Null keeps the address stored in the plan, so A, B and C stay on the packed buffers. The bias
  // is replaced only when it is read in place; a padded copy must not be swapped for the caller's
  // shorter array.
  if (!preSteps_.empty())
    strassen_->run(nullptr, nullptr, biasDirect_ ? reinterpret_cast<const uint8_t*>(bias) : nullptr,
                   nullptr);
  for (auto& step : postSteps_) {
    CPUPoolTask task;
    task.partCount = step.second;
    auto& f = step.first;
    task.function = [&](int part) { f(part, A, B, bias, C); };
    CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
  }
}

ErrorCode CPUMatMul::onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) {
  run(inputs[0]->data<float>(), inputs[1]->data<float>(), outputs[0]->data<float>(),
      inputs.size() >= 3 ? inputs[2]->data<float>() : nullptr);
  return NO_ERROR;
}

}  // namespace hnq
