// Maps an operator of the model to the kernel that runs it.
#pragma once

#include "tensorflow/lite/c/common.h"

namespace tflite {

namespace internal {
struct OpKernel;
}

// The kernel of one builtin operator; only the interpreter looks inside.
struct TfLiteRegistration {
  int builtin_code;
  int version;
  const internal::OpKernel* kernel;
};

class OpResolver {
 public:
  virtual ~OpResolver() = default;
  // Null when the operator (or that version of it) is not known.
  virtual const TfLiteRegistration* FindOp(int builtin_code, int version) const = 0;
};

}  // namespace tflite
