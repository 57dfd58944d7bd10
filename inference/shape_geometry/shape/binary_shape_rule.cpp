// Shape rule of BinaryOp: numpy-style broadcasting of the two operands.
#include <android/log.h>

#include "hnq_core/utils.h"
#include "hnq_shape/shape_rules.h"

namespace hnq {
namespace {

bool isComparison(int code) {
  return code == 10 || code == 11 || code == 12 || code == 15 || code == 16 || code == 22;
}

class BinaryOpShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const BinaryOpParams* params = op->paramsAsBinaryOpParams();
    const int code = params != nullptr ? params->opType() : 0;
    Tensor* out = outputs[0];
    out->type = isComparison(code) ? kInt32 : inputs[0]->type;
    if (inputs[0]->type.code != inputs[1]->type.code) {
      __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Error for binary op: input0's type != input1's type\n");
      return false;
    }
    const Tensor* wider = inputs[1]->dimensionCount > inputs[0]->dimensionCount ? inputs[1] : inputs[0];
    getTensorDescription(out)->format = getTensorDescription(wider)->format;
    return broadcastShape(op, inputs, outputs);
  }
};

}  // namespace

void registerBinaryShapeRule() { installShapeRule(shapeRuleTable(), new BinaryOpShapeRule, OpType_BinaryOp); }

}  // namespace hnq
