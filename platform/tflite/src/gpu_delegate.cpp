// The GPU delegate's place: it accepts a graph of float32 tensors and leaves
// the work to the interpreter's CPU kernels, which compute what the GPU would.
// It needs no GL context, like the real one at creation time.
#include "tensorflow/lite/delegates/gpu/delegate.h"

#include <new>

#include "context.h"
#include "orvia_platform/tflite_faults.h"

namespace {

using orvia::tflite_faults::Step;

struct GpuDelegate {
  TfLiteDelegate base;  // first, so the record and the delegate share an address
  TfLiteGpuDelegateOptionsV2 options;
};

TfLiteStatus prepare(TfLiteContext* context, TfLiteDelegate* delegate) {
  if (!orvia::tflite_faults::pass(Step::kModifyGraph)) {
    context->error_reporter->Report("TfLiteGpuDelegate Prepare: failed to build the GPU program");
    return kTfLiteDelegateError;
  }
  for (const auto& slot : context->graph->tensors) {
    if (slot.t.type != kTfLiteFloat32) {
      context->error_reporter->Report("TfLiteGpuDelegate Prepare: tensor type %d unsupported",
                                      static_cast<int>(slot.t.type));
      return kTfLiteDelegateError;
    }
  }
  return kTfLiteOk;
}

}  // namespace

extern "C" TfLiteGpuDelegateOptionsV2 TfLiteGpuDelegateOptionsV2Default(void) {
  TfLiteGpuDelegateOptionsV2 o{};
  o.is_precision_loss_allowed = 0;
  o.inference_preference = TFLITE_GPU_INFERENCE_PREFERENCE_FAST_SINGLE_ANSWER;
  o.inference_priority1 = TFLITE_GPU_INFERENCE_PRIORITY_MAX_PRECISION;
  o.inference_priority2 = TFLITE_GPU_INFERENCE_PRIORITY_AUTO;
  o.inference_priority3 = TFLITE_GPU_INFERENCE_PRIORITY_AUTO;
  o.experimental_flags = TFLITE_GPU_EXPERIMENTAL_FLAGS_ENABLE_QUANT;
  o.max_delegated_partitions = 1;
  return o;
}

extern "C" TfLiteDelegate* TfLiteGpuDelegateV2Create(const TfLiteGpuDelegateOptionsV2* options) {
  if (!orvia::tflite_faults::pass(Step::kCreateGpuDelegate)) return nullptr;
  auto* d = new (std::nothrow) GpuDelegate{};
  if (!d) return nullptr;
  d->options = options ? *options : TfLiteGpuDelegateOptionsV2Default();
  d->base.data_ = d;
  d->base.Prepare = prepare;
  d->base.flags = 0;
  return &d->base;
}

extern "C" void TfLiteGpuDelegateV2Delete(TfLiteDelegate* delegate) {
  delete static_cast<GpuDelegate*>(delegate ? delegate->data_ : nullptr);
}
