// 2-D maximum and average pooling of channel-packed tensors, float and int8,
// one plane (four channels of one batch) per step, planes dealt to the parts
// of a parallel run.
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "hnq_core/utils.h"
#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/pool_kernels.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/thread_pool.h"

namespace hnq {

using pool_detail::averagePlane;
using pool_detail::maximumPlane;

// The plane is summed in int32, and the lambda turns four lane sums and the pixel count into
// output bytes. In the default rounding mode ties go to the even number: a sum of 5 over 2 pixels
// is 2.5 and gives 2, while 7 over 2 is 3.5 and gives 4. A window with no counted pixel gives 0
// rather than a division by zero.
void avgPoolInt8C4(const int8_t* src, int8_t* dst, const PoolWindow& w) {
  // Rounded to nearest, saturated to the int8 range.
  averagePlane<int8_t, int32_t>(src, dst, w, [](int8_t* o, const int32_t* s, int64_t count) {
    for (int l = 0; l < 4; ++l) {
      const float v = count > 0 ? std::nearbyint(float(s[l]) * (1.0f / float(count))) : 0.0f;
      o[l] = int8_t(std::min(127.0f, std::max(-128.0f, v)));
    }
  });
}

void maxPoolInt8C4(const int8_t* src, int8_t* dst, const PoolWindow& w) {
  // -128 is the lowest int8 value, so no pixel can lie below it.
  maximumPlane<int8_t>(src, dst, w, int8_t(-128));
}

namespace {

// onResize turns the parameters into window_ and planes_, and onExecute works from those two
// alone, so a resize must come before the first run and after each change of shape.
class CPUPool : public Execution {
 public:
  CPUPool(CPUBackend* backend, const PoolParams* params, bool int8, bool average)
      : Execution(backend), params_(params), int8_(int8), average_(average) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const bool nhwc = getTensorDescription(in)->format == DataFormat_NHWC;
    // Dimensions the tensor does not have count as extent 1, so tensors of fewer than four
    // dimensions still give a full set of sizes.
    auto extent = [](const Tensor* t, int i) { return i < t->dimensionCount ? t->dims[i].extent : 1; };
    PoolWindow& w = window_;
    // NHWC keeps height and width at dimensions 1 and 2; any other format is read as batch,
    // channel, height, width.
    w.inW = extent(in, nhwc ? 2 : 3);
    w.inH = extent(in, nhwc ? 1 : 2);
    w.outW = extent(out, nhwc ? 2 : 3);
    w.outH = extent(out, nhwc ? 1 : 2);
    const int channels = extent(in, nhwc ? 3 : 1);
    const PoolParams* p = params_;
    w.kernelX = p->kernelX(), w.kernelY = p->kernelY(), w.strideX = p->strideX(), w.strideY = p->strideY();
    // Global pooling ignores the kernel and stride of the parameters: one window covers the whole
    // input.
    if (p->isGlobal()) {
      w.kernelX = w.strideX = w.inW;
      w.kernelY = w.strideY = w.inH;
    }
    // Window positions (output index x stride - padding, plus the kernel)
    // are ints: a kernel, stride or padding near the int32 limits is refused
    // rather than overflowed.
    constexpr int64_t kLimit = int64_t(1) << 29;
    auto small = [](int64_t v) { return v > -kLimit && v < kLimit; };
    auto refuse = [&]() {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Pooling: kernel, stride or padding too large\n");
      return INVALID_VALUE;
    };
    // The products are formed in 64 bits, so the test itself cannot overflow. It has to come
    // before the padding sums below, which are in int and rely on each term being under 2^29.
    if (!small(w.kernelX) || !small(w.kernelY) || !small(w.inW) || !small(w.inH) ||
        !small(int64_t(w.outW) * w.strideX) || !small(int64_t(w.outH) * w.strideY) || !small(w.strideX) ||
        !small(w.strideY))
      return refuse();
    const int padMode = p->padType();
    if (p->isGlobal() || padMode == 1) {
      w.padX = w.padY = 0;
    } else if (padMode == 2) {
      // Half of the missing width goes to the left, rounded down. Input 5, output 3, stride 2 and
      // kernel 3 give (4 + 3 - 5) / 2 = 1; with input 6 the single missing pixel halves to 0 and
      // falls on the right.
      w.padX = std::max(0, ((w.outW - 1) * w.strideX + w.kernelX - w.inW) / 2);
      w.padY = std::max(0, ((w.outH - 1) * w.strideY + w.kernelY - w.inH) / 2);
    } else {
      w.padX = p->padX(), w.padY = p->padY();
    }
    // Explicit padding comes straight from the parameters and has not been tested yet, so it gets
    // the same limit here.
    if (!small(w.padX) || !small(w.padY)) return refuse();
    w.padCountType = padMode == 0 && p->pads() != nullptr ? 1 : padMode;
    w.averageCountMode = p->x28();
    // Channels are rounded up to whole groups of four: batch 2 with 5 channels makes 2 x 2 = 4
    // planes.
    planes_ = extent(in, 0) * ((channels + 3) / 4);
    // A window the input cannot feed (no pixel) writes nothing sensible:
    // refused at resize rather than read outside the plane.
    if (w.inW < 1 || w.inH < 1) planes_ = 0;
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const CPUBackend* cpu = static_cast<const CPUBackend*>(backend());
    // T is both the part count and the step of the plane loop, so it must be at least 1.
    const int T = std::max(1, cpu->threadNumber());
    // These sizes count elements, not bytes; the pointer casts in the task supply the element
    // size.
    const size_t inPlane = size_t(window_.inW) * window_.inH * 4, outPlane = size_t(window_.outW) * window_.outH * 4;
    const uint8_t* src = inputs[0]->host;
    uint8_t* dst = outputs[0]->host;
    const int planes = planes_;
    // The window and flags are copied to locals so that the task captures values and does not
    // reach through this.
    const PoolWindow w = window_;
    const bool int8 = int8_, average = average_;
    const CoreKernelTable* core = cpu->coreTable();
    CPUPoolTask task;
    task.partCount = T;
    task.function = [=](int t) {
      // Part t takes planes t, t + T, t + 2T and so on. With 7 planes and 3 parts, part 0 gets 0,
      // 3 and 6, part 1 gets 1 and 4, part 2 gets 2 and 5. No output plane has two writers, so no
      // lock is needed.
      for (int plane = t; plane < planes; plane += T) {
        if (int8) {
          const int8_t* s = reinterpret_cast<const int8_t*>(src) + plane * inPlane;
          int8_t* d = reinterpret_cast<int8_t*>(dst) + plane * outPlane;
          average ? avgPoolInt8C4(s, d, w) : maxPoolInt8C4(s, d, w);
        } else {
          const float* s = reinterpret_cast<const float*>(src) + plane * inPlane;
          float* d = reinterpret_cast<float*>(dst) + plane * outPlane;
          average ? core->avgPoolC4(s, d, w) : core->maxPoolC4(s, d, w);
        }
      }
    };
    CPUThreadPool::runTask(std::move(task), cpu->taskSlot());
    return NO_ERROR;
  }

 private:
  // Borrowed, not owned: it is read again at each resize, so the parameters must outlive the
  // execution.
  const PoolParams* params_;
  bool int8_;
  bool average_;
  PoolWindow window_;
  // While this is 0 the loop in onExecute makes no pass and the output is left as it was.
  int planes_ = 0;
};

class PoolFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    const PoolParams* p = op->paramsAsPoolParams();
    if (p == nullptr || inputs.empty() || outputs.empty()) return nullptr;
    // The input type picks the kernels; anything other than int8 and float32 gets no execution.
    const bool int8 = inputs[0]->type == kInt8;
    if (!int8 && inputs[0]->type != kFloat32) return nullptr;
    return new CPUPool(static_cast<CPUBackend*>(backend), p, int8, p->type() == 1);
  }
};

}  // namespace

void registerCPUPoolFactory() {
  // The registry receives the factory's address, so the object is static and outlives this call.
  static const PoolFactory factory;
  registerCPUExecutionFactory(OpType_Pooling, &factory);
}

}  // namespace hnq
