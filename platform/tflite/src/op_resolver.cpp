/*
 * Looks up builtin kernels in a fixed table, whose static entries stay valid for the whole run.
 */
#include "tensorflow/lite/kernels/register.h"

#include "graph.h"
#include "tflite_subset_generated.h"

namespace tflite::ops::builtin {
namespace {

// Version 1 of each operator: float32 tensors, no per-channel quantisation.
const TfLiteRegistration kRegistrations[] = {
    {BuiltinOperator_ADD, 1, &internal::kAddKernel},
    {BuiltinOperator_CONV_2D, 1, &internal::kConv2DKernel},
    {BuiltinOperator_DEPTHWISE_CONV_2D, 1, &internal::kDepthwiseConv2DKernel},
    {BuiltinOperator_DEPTH_TO_SPACE, 1, &internal::kDepthToSpaceKernel},
};

}  // namespace

// The version must match exactly: ADD version 1 is found, ADD version 2 gives null and makes the
// interpreter builder refuse the model.
const TfLiteRegistration* BuiltinOpResolver::FindOp(int builtin_code, int version) const {
  for (const TfLiteRegistration& r : kRegistrations)
    if (r.builtin_code == builtin_code && r.version == version) return &r;
  return nullptr;
}

}  // namespace tflite::ops::builtin
