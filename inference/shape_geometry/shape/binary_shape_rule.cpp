// Shape rules of the broadcasting ops: BinaryOp (numpy-style broadcasting of
// its two operands) and BroadcastTo (an input repeated to a requested shape);
// of the element-by-element folds Eltwise and SpatialProduct; and of Plugin,
// which this engine cannot run.
#include <android/log.h>

#include <algorithm>

#include "hnq_core/utils.h"
#include "hnq_shape/shape_rules.h"
#include "rule_helpers.h"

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

// Input 1 holds the requested extents as int32 (read as content, so the
// schedule makes it constant). A request of more extents than a tensor holds,
// or, in the leading-axis form, fewer than input 0 has, cannot be shaped.
class BroadcastToShapeRule : public ShapeRule {
 public:
  BroadcastToShapeRule() { contentInputs = {1}; }
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty()) return false;
    const Tensor* in = inputs[0];
    const Tensor* shape = inputs[1];
    if (shape->type != kInt32 || shape->host == nullptr) return false;
    const int d = shapeElementCount(shape);
    const int a = in->dimensionCount;
    const int n = std::max(a, d);
    if (d < 0 || n > kMaxTensorDimensions) return false;
    const int32_t* target = shape->data<int32_t>();
    Tensor* out = outputs[0];
    const AxisParams* axis = op->paramsAsAxisParams();
    int extents[kMaxTensorDimensions];
    if (axis != nullptr && axis->axis() != 0) {
      if (d < a) return false;
      for (int k = 0; k < n; ++k) extents[k] = target[k];
    } else {
      for (int k = 1; k <= n; ++k) {
        const int inputExtent = k > a ? 1 : in->dims[a - k].extent;
        const bool present = k <= d;
        const int entry = present ? target[d - k] : 0;
        extents[n - k] = present && entry > 1 ? entry : inputExtent;
      }
    }
    out->dimensionCount = n;
    for (int k = 0; k < n; ++k) out->dims[k].extent = extents[k];
    out->type = in->type;
    getTensorDescription(out)->format = getTensorDescription(in)->format;
    return true;
  }
};

// Eltwise and SpatialProduct: the output is input 0's shape, format and
// type; the executions check the other inputs against it. One operation per
// element for every input past the first.
class EltwiseShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() || outputs.empty()) return false;
    // No back end folds by any other operation: such a type used to pass
    // here and fail every run.
    if (op->type() == OpType_Eltwise) {
      const EltwiseParams* p = op->paramsAsEltwiseParams();
      const int type = p != nullptr ? p->type() : 0;
      if (type < 0 || type > 3)
        return shape_helpers::refuse(op, "type %d is not 0 (product), 1 (sum), 2 (maximum) or 3 (subtraction)",
                                     type);
    }
    copyShape(inputs[0], outputs[0], true);
    outputs[0]->type = inputs[0]->type;
    return true;
  }
  float estimateFlops(const ModelOp* op, const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) const override {
    return ShapeRule::estimateFlops(op, inputs, outputs) * float(int(inputs.size()) - 1);
  }
};

// Plugin ops need an engine built with plugin support, which this one is
// not: they are refused at the shape stage, before anything is allocated.
class PluginShapeRule : public ShapeRule {
 public:
  bool computeOutputShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) const override {
    if (inputs.empty() && outputs.empty()) {
      __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Check failed: %s ==> %s\n",
                          "inputs.size() > 0 || outputs.size() > 0",
                          "\"Plugin op should has inputs or outputs, or both of them.\"");
    }
    __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag,
                        "Plugin is not supported. Please recompile with `HNQ_WITH_PLUGIN` enabled.");
    return false;
  }
};

}  // namespace

void registerBinaryShapeRule() {
  installShapeRule(shapeRuleTable(), new EltwiseShapeRule, OpType_Eltwise);
  installShapeRule(shapeRuleTable(), new EltwiseShapeRule, OpType_SpatialProduct);
  installShapeRule(shapeRuleTable(), new PluginShapeRule, OpType_Plugin);
  installShapeRule(shapeRuleTable(), new BinaryOpShapeRule, OpType_BinaryOp);
  installShapeRule(shapeRuleTable(), new BroadcastToShapeRule, OpType_BroadcastTo);
}

}  // namespace hnq
