// The resolver of every builtin operator this build of the runtime has.
#pragma once

#include "tensorflow/lite/op_resolver.h"

namespace tflite {
namespace ops {
namespace builtin {

class BuiltinOpResolver : public OpResolver {
 public:
  const TfLiteRegistration* FindOp(int builtin_code, int version) const override;
};

}  // namespace builtin
}  // namespace ops
}  // namespace tflite
