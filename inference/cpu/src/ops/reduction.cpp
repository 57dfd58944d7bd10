// Single-axis reductions, softmax and arg-max / arg-min on the CPU.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/ops/run_parts.h"
#include "hnq_cpu/tensor_converter.h"
#include "hnq_cpu/thread_pool.h"
#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

namespace {

// Flattens a shape around one axis: element (o, j, i) lies at (o x n + j) x inside + i. Shape {2,
// 3, 4, 5} split at axis 2 gives outside 6, n 4 and inside 5.
struct AxisSplit {
  int outside = 1, n = 1, inside = 1;
};

// (outside, axis length, inside) of axis a; false when a is not an axis.
bool splitAt(const Tensor* t, int a, AxisSplit* s) {
  const int k = t->dimensionCount;
  // Negative axes count from the back: -1 of four dimensions becomes 3. An axis still out of range
  // leaves *s untouched.
  if (a < 0) a += k;
  if (a < 0 || a >= k) return false;
  *s = AxisSplit();
  for (int i = 0; i < a; ++i) s->outside *= t->dims[i].extent;
  s->n = t->dims[a].extent;
  for (int i = a + 1; i < k; ++i) s->inside *= t->dims[i].extent;
  return true;
}


// Reduces one axis. As the branches below show, operation 0 is sum, 3 mean, 4 maximum, 5 minimum,
// 6 product, 7 any and 8 all. onExecute relies on the split stored by onResize, so a changed shape
// needs a new resize.
class CPUReduction : public Execution {
 public:
  CPUReduction(CPUBackend* backend, int operation, int axis) : Execution(backend), operation_(operation), axis_(axis) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    // The output holds outside x inside values: a smaller one is refused
    // rather than written past.
    if (!splitAt(inputs[0], axis_, &split_)) return NOT_SUPPORTED;
    // Computed in 64 bits because the product of two ints may not fit in one; the factor 4 below
    // is the size of both element types the factory lets through.
    const int64_t needed = int64_t(split_.outside) * split_.inside;
    if (int64_t(outputs[0]->byteSize()) < needed * 4) return NOT_SUPPORTED;
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (inputs[0]->type.code == 2) {
      reduceFloat(inputs[0]->data<float>(), outputs[0]->data<float>());
    } else if (inputs[0]->type.code == 0) {
      reduceInt(inputs[0]->data<int32_t>(), outputs[0]->data<int32_t>());
    }
    return NO_ERROR;
  }

 private:
  void reduceFloat(const float* in, float* out) const {
    const AxisSplit s = split_;
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    if (operation_ == 0 || operation_ == 3) {
      const int T = std::max(1, cpu->threadNumber());
      const bool mean = operation_ == 3;
      // Part k handles outer indices k, k + T, k + 2T and so on. Each outer index writes its own
      // run of inside values, so the parts need no locking.
      runCPUParts(cpu, T, [&](int k) {
        for (int o = k; o < s.outside; o += T) {
          const float* src = in + size_t(o) * s.n * s.inside;
          float* dst = out + size_t(o) * s.inside;
          // Rows whose length is a multiple of 4 are summed a whole row at a time: the first is
          // copied, the others are added to it. n must be above 0 because the copy reads row 0;
          // with an empty axis the other branch writes 0.
          if (s.inside % 4 == 0 && s.n > 0) {
            std::memcpy(dst, src, size_t(s.inside) * 4);
            for (int j = 1; j < s.n; ++j) addMatricesElementwise(dst, dst, src + size_t(j) * s.inside, s.inside, 0, 0, 0, 1);
          } else {
            for (int i = 0; i < s.inside; ++i) {
              float acc = 0.0f;
              for (int j = 0; j < s.n; ++j) acc += src[size_t(j) * s.inside + i];
              dst[i] = acc;
            }
          }
          if (mean) {
            // Over an empty axis this is infinity, and 0 times infinity makes the mean NaN,
            // whereas reduceInt returns 0.
            const float r = 1.0f / float(s.n);
            for (int i = 0; i < s.inside; ++i) dst[i] *= r;
          }
        }
      });
      return;
    }
    if (operation_ == 7 || operation_ == 8) return;
    if (operation_ != 6 && s.inside == 1) {
      reduceContiguousMaxMin(in, out);
      return;
    }
    for (int o = 0; o < s.outside; ++o) {
      for (int i = 0; i < s.inside; ++i) {
        const float* src = in + size_t(o) * s.n * s.inside + i;
        float v;
        if (operation_ == 6) {
          v = 1.0f;
          for (int j = 0; j < s.n; ++j) v *= src[size_t(j) * s.inside];
        } else {
          // Maximum and minimum over no element have no value: nothing written.
          if (s.n < 1) continue;
          v = src[0];
          for (int j = 0; j < s.n; ++j) {
            const float x = src[size_t(j) * s.inside];
            // fmax and fmin return the other operand when one is NaN, so the result is NaN only if
            // every value on the axis is.
            v = operation_ == 4 ? std::fmax(v, x) : std::fmin(v, x);
          }
        }
        out[size_t(o) * s.inside + i] = v;
      }
    }
  }

  // Maximum or minimum along a contiguous axis: eight values a step fold
  // into four lanes through the block kernel, the lanes into one, then the
  // last n mod 8 values one by one; NaN gives way everywhere, as in fmax.
  void reduceContiguousMaxMin(const float* in, float* out) const {
    const AxisSplit s = split_;
    // Maximum and minimum over no element have no value: nothing written.
    if (s.n < 1) return;
    const bool isMax = operation_ == 4;
    const DirectKernels& kernels = directKernels();
    const auto foldBlocks = isMax ? kernels.maxFloatC4Blocks : kernels.minFloatC4Blocks;
    const auto fold = [isMax](float a, float b) { return isMax ? std::fmax(a, b) : std::fmin(a, b); };
    // n = 19 gives two blocks that cover 16 values and leaves 16 to 18 for the tail loop.
    const size_t blocks = size_t(s.n) / 8;
    for (int o = 0; o < s.outside; ++o) {
      const float* src = in + size_t(o) * s.n;
      // Seeding every lane with the first value adds nothing new to the comparison, and it leaves
      // a valid start when n is below 8 and there is no block to fold.
      float lanes[4] = {src[0], src[0], src[0], src[0]};
      foldBlocks(src, lanes, blocks);
      float v = fold(fold(fold(lanes[0], lanes[1]), lanes[2]), lanes[3]);
      for (size_t j = blocks * 8; j < size_t(s.n); ++j) v = fold(v, src[j]);
      out[o] = v;
    }
  }

  void reduceInt(const int32_t* in, int32_t* out) const {
    const AxisSplit s = split_;
    for (int o = 0; o < s.outside; ++o) {
      for (int i = 0; i < s.inside; ++i) {
        const int32_t* src = in + size_t(o) * s.n * s.inside + i;
        // Sums and products run in uint32_t, where overflow wraps modulo 2^32; in int32_t it would
        // be undefined behaviour.
        uint32_t acc = 0;
        int32_t v = 0;
        switch (operation_) {
          case 0:
          case 3:
            for (int j = 0; j < s.n; ++j) acc += uint32_t(src[size_t(j) * s.inside]);
            v = int32_t(acc);
            // Divides the sum after any wrap and rounds toward zero: -7 over 2 values gives -3.
            // The test for 0 avoids a division by zero.
            if (operation_ == 3) v = s.n == 0 ? 0 : int32_t(int64_t(v) / s.n);
            break;
          case 4:
          case 5:
            // This continue belongs to the loop over i, not to the switch: an empty axis skips the
            // store below and leaves the output element as it was.
            if (s.n < 1) continue;
            v = src[0];
            for (int j = 1; j < s.n; ++j) {
              const int32_t x = src[size_t(j) * s.inside];
              v = operation_ == 4 ? std::max(v, x) : std::min(v, x);
            }
            break;
          case 6:
            acc = 1;
            for (int j = 0; j < s.n; ++j) acc *= uint32_t(src[size_t(j) * s.inside]);
            v = int32_t(acc);
            break;
          case 7:
            v = 0;
            for (int j = 0; j < s.n; ++j) v = v || src[size_t(j) * s.inside] > 0;
            break;
          // Only operation 8 gets here, since the factory refuses 1, 2 and anything outside 0 to
          // 8. An empty axis gives 1 here and 0 for operation 7, the neutral values of "and" and
          // "or".
          default:
            v = 1;
            for (int j = 0; j < s.n; ++j) v = v && src[size_t(j) * s.inside] != 0;
            break;
        }
        out[size_t(o) * s.inside + i] = v;
      }
    }
  }

  int operation_;
  int axis_;
  AxisSplit split_;
};

class ReductionFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    const ElementType t = inputs[0]->type;
    if (t.bits != 32 || (t.code != 0 && t.code != 2)) return nullptr;
    const ReductionParams* p = op->paramsAsReductionParams();
    const int operation = p != nullptr ? p->operation() : 0;
    // Operations 1 and 2 have no branch of their own in the reductions above and would fall into
    // another one's, so they are refused here.
    if (operation == 1 || operation == 2 || operation < 0 || operation > 8) return nullptr;
    // Only the first listed axis is used; without parameters or axes it is axis 0.
    const int axis = p != nullptr && p->dims() != nullptr && p->dims()->size() > 0 ? p->dims()->Get(0) : 0;
    return new CPUReduction(static_cast<CPUBackend*>(backend), operation, axis);
  }
};

// Softmax along one axis, exp(x - max) divided by the sum of those terms. Where nothing lies
// inside the axis, each row goes to a kernel; otherwise all columns of a block advance together,
// which needs the scratch rows sized in onResize.
class CPUSoftmax : public Execution {
 public:
  CPUSoftmax(CPUBackend* backend, int axis) : Execution(backend), axis_(axis) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    CPUBackend* cpu = static_cast<CPUBackend*>(backend());
    const Tensor* in = inputs[0];
    const int k = in->dimensionCount;
    packed_ = getTensorDescription(in)->format == DataFormat_NC4HW4;
    if (!splitAt(in, axis_, &split_)) return NOT_SUPPORTED;
    if (in->type != kFloat32 || outputs[0]->type != kFloat32) return NOT_SUPPORTED;
    // Both roads write the input's element count into the output (the packed
    // one stages the unpacked input there): an output of another shape or
    // layout, which a model can name, would be written past its end.
    if (outputs[0]->shape() != in->shape() ||
        getTensorDescription(outputs[0])->format != getTensorDescription(in)->format) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Softmax: output of another shape or layout than its input\n");
      return INVALID_VALUE;
    }
    if (packed_) {
      int rest = 1;
      for (int i = 1; i < k; ++i) rest *= in->dims[i].extent;
      // Two flat dimensions are enough, because this buffer only holds the channel-first result
      // between run and the packing step.
      staging_.reset(Tensor::createUnallocated({k > 0 ? in->dims[0].extent : 1, rest}, kFloat32, DIMENSION_NHWC));
      if (!acquireTensorMemory(cpu, staging_.get(), STORAGE_DYNAMIC)) return OUT_OF_MEMORY;
    }
    const int T = std::max(1, cpu->threadNumber());
    if (split_.inside != 1) {
      // One row of inside values for each thread, so the parts never write to each other's
      // scratch. With inside 1 the buffers are not needed, as run then takes the row kernel.
      maxima_.reset(Tensor::createUnallocated({split_.inside * T}, kFloat32));
      sums_.reset(Tensor::createUnallocated({split_.inside * T}, kFloat32));
      if (!acquireTensorMemory(cpu, maxima_.get(), STORAGE_DYNAMIC) ||
          !acquireTensorMemory(cpu, sums_.get(), STORAGE_DYNAMIC))
        return OUT_OF_MEMORY;
      // Releases wait until all buffers have been acquired; otherwise maxima_, sums_ and staging_
      // could be given the same memory while run uses them together.
      releaseTensorMemory(cpu, maxima_.get(), STORAGE_DYNAMIC);
      releaseTensorMemory(cpu, sums_.get(), STORAGE_DYNAMIC);
    }
    if (packed_) releaseTensorMemory(cpu, staging_.get(), STORAGE_DYNAMIC);
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    if (!packed_) {
      run(in->data<float>(), out->data<float>());
      return NO_ERROR;
    }
    const TensorSplit dims = CPUTensorConver::splitDims(in, DataFormat_NC4HW4);
    // The output's memory first holds the unpacked input, run then puts its result into staging_,
    // and the last conversion packs that back into the output. In this order no step reads and
    // writes the same buffer.
    CPUTensorConver::convertData(in->host, out->host, DataFormat_NC4HW4, DataFormat_NCHW, dims.batch, dims.area,
                                 dims.channel, 4, cpu->coreTable(), 0, 1);
    run(out->data<float>(), staging_->data<float>());
    CPUTensorConver::convertData(staging_->host, out->host, DataFormat_NCHW, DataFormat_NC4HW4, dims.batch,
                                 dims.area, dims.channel, 4, cpu->coreTable(), 0, 1);
    return NO_ERROR;
  }

 private:
  void run(const float* in, float* out) {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    const int T = std::max(1, cpu->threadNumber());
    const AxisSplit s = split_;
    if (s.inside == 1) {
      // Contiguous rows: one row kernel call each.
      const auto softmaxRow = directKernels().softmaxVector;
      runCPUParts(cpu, T, [&](int k) {
        for (int r = k; r < s.outside; r += T) softmaxRow(out + size_t(r) * s.n, in + size_t(r) * s.n, s.n);
      });
      return;
    }
    // Three passes, each finished before the next starts: store max - x, take the exponential of
    // its negative, divide by the column sums. Taking the maximum off first keeps the exponents of
    // finite inputs at or below 0, so large values cannot overflow. A column of 1 and 3 becomes 2
    // and 0, then 0.135 and 1, then 0.119 and 0.881.
    float* maxima = maxima_->data<float>();
    float* sums = sums_->data<float>();
    const size_t block = size_t(s.n) * s.inside;
    runCPUParts(cpu, T, [&](int k) {
      float* m = maxima + size_t(k) * s.inside;
      for (int o = k; o < s.outside; o += T) {
        const float* src = in + o * block;
        float* dst = out + o * block;
        if (s.n < 1) continue;
        std::memcpy(m, src, size_t(s.inside) * 4);
        for (int j = 1; j < s.n; ++j) {
          for (int i = 0; i < s.inside; ++i) {
            const float x = src[size_t(j) * s.inside + i];
            if (x > m[i]) m[i] = x;
          }
        }
        for (int j = 0; j < s.n; ++j) {
          for (int i = 0; i < s.inside; ++i) dst[size_t(j) * s.inside + i] = m[i] - src[size_t(j) * s.inside + i];
        }
      }
    });
    // The exponential treats every element alike, so this pass splits the flat element range
    // rather than the outer index, which spreads the work even when outside is small.
    const int total = s.outside * int(block);
    const std::pair<int, int> split = cpu->splitForThreads(total);
    const float scaleBias[2] = {-1.0f, 0.0f};
    runCPUParts(cpu, split.second, [&](int k) {
      const int start = split.first < 1 ? 0 : k * split.first;
      // The last part runs to the end to pick up the remainder: 10 elements in 3 parts of 3 give
      // 0-3, 3-6 and 6-10.
      const int end = split.first < 1 || k == split.second - 1 ? total : std::min(total, start + split.first);
      if (end > start) expVector(out + start, out + start, scaleBias, size_t(end - start));
    });
    runCPUParts(cpu, T, [&](int k) {
      float* sum = sums + size_t(k) * s.inside;
      for (int o = k; o < s.outside; o += T) {
        float* dst = out + o * block;
        // Cleared for each block, since a thread uses the same row of sums for all its outer
        // indices.
        std::fill(sum, sum + s.inside, 0.0f);
        for (int j = 0; j < s.n; ++j) {
          for (int i = 0; i < s.inside; ++i) sum[i] += dst[size_t(j) * s.inside + i];
        }
        for (int j = 0; j < s.n; ++j) {
          // For finite input the divisor is at least 1, because the maximum itself contributes
          // exp(0) = 1.
          for (int i = 0; i < s.inside; ++i) dst[size_t(j) * s.inside + i] /= sum[i];
        }
      }
    });
  }

  int axis_;
  bool packed_ = false;
  AxisSplit split_;
  std::unique_ptr<Tensor> staging_, maxima_, sums_;
};

class SoftmaxFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    const AxisParams* p = op->paramsAsAxisParams();
    return new CPUSoftmax(static_cast<CPUBackend*>(backend), p != nullptr ? p->axis() : 0);
  }
};

// Two roads with different output: a plain input yields one int32 index per column, a packed one
// yields up to topK_ indices as floats, along with their values when outputValues_ is set.
class CPUArgMax : public Execution {
 public:
  CPUArgMax(CPUBackend* backend, const ArgMaxParams* p, bool isMax)
      : Execution(backend),
        topK_(p != nullptr ? p->topK() : 0),
        outputValues_(p != nullptr ? p->outMaxVal() : 0),
        threshold_(p != nullptr ? p->x10() : 0),
        axis_(p != nullptr ? p->axis() : 0),
        isMax_(isMax) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    CPUBackend* cpu = static_cast<CPUBackend*>(backend());
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    plain_ = getTensorDescription(in)->format != DataFormat_NC4HW4;
    split_ = AxisSplit();
    const int k = in->dimensionCount;
    int axis = axis_ < 0 ? axis_ + k : axis_;
    if (plain_) {
      if (in->type != kFloat32 || out->type != kInt32) return NOT_SUPPORTED;
      if (!splitAt(in, axis, &split_)) return NOT_SUPPORTED;
      if (int64_t(out->byteSize()) < int64_t(split_.outside) * split_.inside * 4) return NOT_SUPPORTED;
      return NO_ERROR;
    }
    if (in->type != kFloat32 || out->type != kFloat32 || k < 4 || out->dimensionCount < 4 || topK_ < 0)
      return NOT_SUPPORTED;
    stagingIn_.reset(new Tensor(in, DIMENSION_NCHW, false));
    stagingOut_.reset(new Tensor(out, DIMENSION_NCHW, false));
    if (!acquireTensorMemory(cpu, stagingIn_.get(), STORAGE_DYNAMIC) ||
        !acquireTensorMemory(cpu, stagingOut_.get(), STORAGE_DYNAMIC))
      return OUT_OF_MEMORY;
    releaseTensorMemory(cpu, stagingIn_.get(), STORAGE_DYNAMIC);
    releaseTensorMemory(cpu, stagingOut_.get(), STORAGE_DYNAMIC);
    if (axis_ == 10000) {
      __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "error in argmax, not implemented error.");
    } else if (axis_ != 0) {
      if (!splitAt(in, axis, &split_)) return NOT_SUPPORTED;
    } else {
      const bool nhwc = getTensorDescription(in)->format == DataFormat_NHWC;
      const int W = in->dims[nhwc ? 2 : 3].extent, H = in->dims[nhwc ? 1 : 2].extent, C = in->dims[nhwc ? 3 : 1].extent;
      const int W2 = out->dims[nhwc ? 2 : 3].extent, H2 = out->dims[nhwc ? 1 : 2].extent;
      // For axis 0 the ranked axis is W if longer than 1, else H, else C. inside then holds the
      // output's extent on that axis, the distance between result rows. C = 1000 with H = W = 1
      // and 5 output channels gives {1, 1000, 5}.
      if (W >= 2) {
        split_ = {H * C, W, W2};
      } else if (H < 2) {
        split_ = {1, C, out->dims[nhwc ? 3 : 1].extent};
      } else {
        split_ = {C, H, H2};
      }
    }
    // Every slot the selection writes must lie inside the output.
    const int E = 1 + (outputValues_ != 0 ? 1 : 0);
    // Each result takes topK_ slots for indices and as many again for values when E is 2. For axis
    // 0 these must fit into one row of inside slots: topK_ = 5 with values needs an inside of at
    // least 10.
    const int64_t written = int64_t(split_.outside) * split_.inside * (axis_ != 0 ? E * int64_t(topK_) : 1);
    const int64_t read = int64_t(split_.outside) * split_.n * (axis_ != 0 ? split_.inside : 1);
    if (axis_ == 0 && int64_t(split_.inside) < E * int64_t(topK_)) return NOT_SUPPORTED;
    if (written * 4 > stagingOut_->byteSize() || read * 4 > stagingIn_->byteSize()) return NOT_SUPPORTED;
    // Sized for the longest possible candidate list, so select can write by index without growing
    // it.
    candidates_.assign(size_t(std::max(split_.n, 0)), {0, 0.0f});
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const AxisSplit s = split_;
    if (plain_) {
      const float* in = inputs[0]->data<float>();
      int32_t* out = outputs[0]->data<int32_t>();
      for (int o = 0; o < s.outside; ++o) {
        for (int i = 0; i < s.inside; ++i) {
          // The start is the finite float furthest from winning. If no value beats it, for
          // instance when a maximum is sought among minus infinities, index 0 is reported.
          float best = isMax_ ? -3.4028235e38f : 3.4028235e38f;
          int index = 0;
          for (int k = 0; k < s.n; ++k) {
            const float x = in[(size_t(o) * s.n + k) * s.inside + i];
            if (isMax_) {
              // The strict comparison keeps the first of equal values: 3, 7, 7 gives index 1.
              if (x > best) index = k;
              best = std::fmax(x, best);
            } else {
              if (x < best || std::isnan(x)) index = k;
              best = std::fmin(x, best);
            }
          }
          out[size_t(o) * s.inside + i] = index;
        }
      }
      return NO_ERROR;
    }
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    cpu->onCopyBuffer(inputs[0], stagingIn_.get());
    const float* staged = stagingIn_->data<float>();
    // With threshold_ set, a value must reach 1/n to count, 0.25 for n = 4. Otherwise the bound is
    // the lowest finite float, which still leaves out minus infinity and NaN.
    const float threshold = threshold_ != 0 ? 1.0f / float(s.n) : -3.4028235e38f;
    const int K = topK_, E = 1 + (outputValues_ != 0 ? 1 : 0);
    if (axis_ != 0) {
      float* out = outputs[0]->data<float>();
      for (int o = 0; o < s.outside; ++o) {
        for (int j = 0; j < s.inside; ++j) {
          const int count = select(staged + size_t(o) * s.inside * s.n + j, s.inside, s.n, threshold, K);
          float* row = out + size_t(o) * s.inside * E * K;
          for (int slot = 0; slot < K; ++slot) {
            // Indices and values alternate in runs of K: with K = 3 and E = 2, column j = 1 has
            // its indices at 6 to 8 and its values at 9 to 11. Slots without a candidate get 0.
            row[size_t(j) * E * K + slot] = slot < count ? float(candidates_[slot].first) : 0.0f;
            if (E == 2) row[(size_t(j) * E + 1) * K + slot] = slot < count ? candidates_[slot].second : 0.0f;
          }
        }
      }
      return NO_ERROR;
    }
    float* out = stagingOut_->data<float>();
    for (int o = 0; o < s.outside; ++o) {
      const int count = select(staged + size_t(o) * s.n, 1, s.n, threshold, K);
      for (int slot = 0; slot < K; ++slot) {
        // For axis 0 a row holds its K indices first and, when E is 2, its K values right after
        // them.
        out[size_t(o) * s.inside + slot] = slot < count ? float(candidates_[slot].first) : 0.0f;
        if (E == 2) out[size_t(o) * s.inside + K + slot] = slot < count ? candidates_[slot].second : 0.0f;
      }
    }
    cpu->onCopyBuffer(stagingOut_.get(), outputs[0]);
    return NO_ERROR;
  }

 private:
  // The largest min(K, candidates) values at or above the threshold, best
  // first, into candidates_; returns how many.
  int select(const float* row, int stride, int n, float threshold, int K) {
    // candidates_ is shared by all calls: a result is valid until the next select, and two calls
    // must not run at once.
    int count = 0;
    for (int k = 0; k < n; ++k) {
      const float x = row[size_t(k) * stride];
      // NaN fails this test, which the sort relies on, as its comparison is no valid ordering with
      // NaN present.
      if (x >= threshold) candidates_[count++] = {k, x};
    }
    const int chosen = std::min(K, count);
    // Only the first chosen entries are put in order. Equal values may come out in any order, as
    // partial_sort is not stable.
    std::partial_sort(candidates_.begin(), candidates_.begin() + chosen, candidates_.begin() + count,
                      [](const std::pair<int, float>& a, const std::pair<int, float>& b) { return a.second > b.second; });
    return chosen;
  }

  int topK_, outputValues_, threshold_, axis_;
  bool isMax_;
  bool plain_ = true;
  AxisSplit split_;
  std::unique_ptr<Tensor> stagingIn_, stagingOut_;
  std::vector<std::pair<int, float>> candidates_;
};

class ArgMaxFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    return new CPUArgMax(static_cast<CPUBackend*>(backend), op->paramsAsArgMaxParams(),
                         op->type() != OpType_ArgMin);
  }
};

}  // namespace

void registerCPUReductionFactory() {
  static const ReductionFactory factory;
  registerCPUExecutionFactory(OpType_Reduction, &factory);
}

void registerCPUSoftmaxFactory() {
  static const SoftmaxFactory factory;
  registerCPUExecutionFactory(OpType_Softmax, &factory);
}

void registerCPUArgMaxFactory() {
  // One factory serves both types; the direction is chosen in onCreate from the operation's type.
  static const ArgMaxFactory factory;
  registerCPUExecutionFactory(OpType_ArgMax, &factory);
  registerCPUExecutionFactory(OpType_ArgMin, &factory);
}

}  // namespace hnq
