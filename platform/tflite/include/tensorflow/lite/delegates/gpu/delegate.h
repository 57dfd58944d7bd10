// The GPU delegate, version 2: options, creation and deletion.
#pragma once

#include <cstdint>

#include "tensorflow/lite/c/common.h"

extern "C" {

enum TfLiteGpuInferenceUsage {
  TFLITE_GPU_INFERENCE_PREFERENCE_FAST_SINGLE_ANSWER = 0,
  TFLITE_GPU_INFERENCE_PREFERENCE_SUSTAINED_SPEED = 1,
};

enum TfLiteGpuInferencePriority {
  TFLITE_GPU_INFERENCE_PRIORITY_AUTO = 0,
  TFLITE_GPU_INFERENCE_PRIORITY_MAX_PRECISION = 1,
  TFLITE_GPU_INFERENCE_PRIORITY_MIN_LATENCY = 2,
  TFLITE_GPU_INFERENCE_PRIORITY_MIN_MEMORY_USAGE = 3,
};

enum TfLiteGpuExperimentalFlags {
  TFLITE_GPU_EXPERIMENTAL_FLAGS_NONE = 0,
  // A single bit, so that flags can be combined with | in `experimental_flags`.
  TFLITE_GPU_EXPERIMENTAL_FLAGS_ENABLE_QUANT = 1 << 0,
};

// The preference and priority fields are plain int32_t that take values of the enums above.
typedef struct {
  int32_t is_precision_loss_allowed;
  int32_t inference_preference;
  int32_t inference_priority1;
  int32_t inference_priority2;
  int32_t inference_priority3;
  int64_t experimental_flags;
  int32_t max_delegated_partitions;
} TfLiteGpuDelegateOptionsV2;

// Returns a filled struct by value; change single fields in it before passing its address to
// TfLiteGpuDelegateV2Create.
TfLiteGpuDelegateOptionsV2 TfLiteGpuDelegateOptionsV2Default(void);
// Null when the delegate cannot be made.
TfLiteDelegate* TfLiteGpuDelegateV2Create(const TfLiteGpuDelegateOptionsV2* options);
// Call it only after the interpreter that uses the delegate is destroyed, since the delegate must
// outlive it.
void TfLiteGpuDelegateV2Delete(TfLiteDelegate* delegate);

}  // extern "C"
