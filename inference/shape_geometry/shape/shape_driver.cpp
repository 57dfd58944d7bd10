/*
 * Holds one table of shape rules indexed by op type and uses it to find an op's output shapes,
 * estimate its cost and list the inputs whose values its rule reads. initShapeRules has to run
 * first: it creates the table and then lets each family of rules fill its slots.
 * computeOpOutputShape screens the inputs and hands over to the op's rule, or copies the first
 * input's shape when there is no rule and just one output. The remaining functions are helpers
 * that the rules call, for counting elements, broadcasting shapes and reporting a refusal.
 */
#include <android/log.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "hnq_core/utils.h"
#include "hnq_model/names.h"
#include "hnq_shape/shape_rules.h"
#include "rule_helpers.h"

namespace hnq {

namespace {
// Null until initShapeRules runs. Lookups read it without a lock, so registration should be
// finished before other threads ask for shapes.
ShapeRuleTable* gTable = nullptr;
}

bool shape_helpers::refuse(const ModelOp* op, const char* format, ...) {
  char reason[256];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a longer reason at 255 characters and still terminates it, so no message can
  // overrun the buffer.
  std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  const int type = op != nullptr ? int(op->type()) : -1;
  const char* typeName = opTypeName(type);
  __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "%s %s: %s\n", typeName[0] != '\0' ? typeName : "op",
                      op != nullptr && op->name() != nullptr ? op->name()->c_str() : "", reason);
  return false;
}

// Default cost for rules that don't override it, and the base that several overrides multiply.
// Only output 0 counts. The factor is about 1/1048576, so 2097152 elements give about 2.0.
float ShapeRule::estimateFlops(const ModelOp*, const std::vector<Tensor*>&,
                               const std::vector<Tensor*>& outputs) const {
  if (outputs.empty()) return 0.0f;
  return float(shapeElementCount(outputs[0])) * 9.536743e-7f;
}

// Divides the byte size by the element width, with bits rounded up to whole bytes: 24 bytes of a
// 32-bit type are 6 elements. A type of zero bits gives 0 instead of a division by zero.
int shapeElementCount(const Tensor* t) {
  const int width = (t->type.bits + 7) / 8;
  return width == 0 ? 0 : t->byteSize() / width;
}

void initShapeRules() {
  // Runs under the engine's once-only registration; the guard keeps a second
  // direct call harmless.
  static std::once_flag once;
  std::call_once(once, [] {
    if (gTable != nullptr) return;
    // The table must be assigned before the registrations run, because they fetch it through
    // shapeRuleTable().
    gTable = new ShapeRuleTable;
    registerAllShapeRules();
  });
}

ShapeRuleTable* shapeRuleTable() { return gTable; }

void installShapeRule(ShapeRuleTable* table, ShapeRule* rule, int opType) {
  // Op types come from the registrations, never from model data; a value
  // outside the table is a programming error and is dropped.
  if (table == nullptr || opType < 0 || opType >= kShapeRuleSlots) return;
  // The raw pointer is kept, so the rule must live as long as the table. A later registration for
  // the same op type replaces an earlier one, which makes the order in registerAllShapeRules
  // matter if two families claim one type.
  table->slots[opType] = rule;
}

void registerConvPoolShapeRules();
void registerBinaryShapeRule();
void registerReductionIndexShapeRules();
void registerCastGeneratorShapeRules();
void registerResizeShapeRules();
void registerDataMovementShapeRules();
void registerDetectionShapeRules();
void registerMatrixRecurrentShapeRules();
void registerTensorArrayShapeRules();
void registerViewShapeRules();

void registerAllShapeRules() {
  // One family after another; the resize, element-wise, reshape, slicing,
  // reduction, matrix and tensor-array families join as they are built.
  registerConvPoolShapeRules();
  registerBinaryShapeRule();
  registerReductionIndexShapeRules();
  registerCastGeneratorShapeRules();
  registerResizeShapeRules();
  registerDataMovementShapeRules();
  registerDetectionShapeRules();
  registerMatrixRecurrentShapeRules();
  registerViewShapeRules();
  registerTensorArrayShapeRules();
}

namespace {

// Null means that the caller should use its general fallback; it covers a table not yet built as
// well as a type outside the slots.
const ShapeRule* ruleFor(int type) {
  if (gTable == nullptr || type < 0 || type >= kShapeRuleSlots) return nullptr;
  return gTable->slots[type];
}

}  // namespace

bool computeOpOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs) {
  // Control-flow ops get no shape from this function, even if a rule were installed for them.
  if (op != nullptr && (op->type() == OpType_While || op->type() == OpType_If)) return false;
  // Negative extents are turned away before any rule runs, so the rules can take input extents as
  // zero or more.
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Tensor* t = inputs[k];
    for (int i = 0; i < t->dimensionCount; ++i) {
      if (t->dims[i].extent < 0)
        return shape_helpers::refuse(op, "input %zu has extent %d in dimension %d", k, t->dims[i].extent, i);
    }
  }
  if (op != nullptr) {
    // The rule's answer is final: when it returns false, the copy below is not tried.
    if (const ShapeRule* rule = ruleFor(op->type())) return rule->computeOutputShape(op, inputs, outputs);
  }
  // An op without a rule, or a null op, is taken to keep its first input's shape, type and format,
  // provided it has one output. If that output is the input itself, nothing needs copying.
  if (!inputs.empty() && outputs.size() == 1) {
    Tensor* out = outputs[0];
    const Tensor* in = inputs[0];
    if (in == out) return true;
    out->dimensionCount = in->dimensionCount;
    for (int i = 0; i < kMaxTensorDimensions; ++i) out->dims[i] = in->dims[i];
    out->type = in->type;
    getTensorDescription(out)->format = getTensorDescription(in)->format;
    return true;
  }
  __android_log_print(ANDROID_LOG_INFO, kEngineLogTag, "Can't compute size for %d, name=%s\n",
                      op != nullptr ? int(op->type()) : -1,
                      op != nullptr && op->name() != nullptr ? op->name()->c_str() : "");
  return false;
}

// Unlike computeOpOutputShape, this needs a non-null op.
float estimateOpFlops(const ModelOp* op, const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) {
  if (const ShapeRule* rule = ruleFor(op->type())) return rule->estimateFlops(op, inputs, outputs);
  if (op->type() == OpType_While) {
    if (const LoopParams* loop = op->paramsAsLoopParams()) {
      float sum = 0.0f;
      if (loop->commands() != nullptr) {
        for (const LoopCommand* command : *loop->commands()) {
          const flatbuffers::Vector<int32_t>* size = command != nullptr ? command->size() : nullptr;
          // A command without its three sizes contributes nothing.
          if (size == nullptr || size->size() < 3) continue;
          // Scaling before multiplying keeps the work in float, where large sizes can't overflow
          // an int. Sizes {4, 1024, 1024} add about 4.0 to the sum, and a loop number of 3 makes
          // the result about 12.
          const float a = float(size->Get(1)) * 9.536743e-7f;
          const float b = a * float(size->Get(0));
          sum = std::fma(b, float(size->Get(2)), sum);
        }
      }
      return float(loop->loopNumber()) * sum;
    }
  }
  float total = 0.0f;
  for (const Tensor* t : outputs) total += float(shapeElementCount(t)) * 9.536743e-7f;
  return total;
}

// Lists the inputs whose values, not only shapes, matter for shaping. The op types tested first
// take precedence over their rule's contentInputs, because their answer can depend on the
// parameters or the input count.
std::vector<int> contentInputIndices(const ModelOp* op, int inputCount) {
  if (op == nullptr) return {};
  const int type = op->type();
  if (type == OpType_Deconvolution) {
    const ConvParams* conv = op->paramsAsConvParams();
    if (conv != nullptr && conv->common() != nullptr && conv->common()->hasOutputShape()) {
      return {inputCount - 1};
    }
  }
  if ((type == OpType_Squeeze || type == OpType_Unsqueeze) && inputCount >= 2) return {1};
  if (type == OpType_CumSum) return {1};
  if (const ShapeRule* rule = ruleFor(type)) return rule->contentInputs;
  return {};
}

bool broadcastShape(const ModelOp*, const std::vector<Tensor*>& inputs,
                    const std::vector<Tensor*>& outputs) {
  if (inputs.empty() || outputs.empty()) return false;
  size_t widest = 0;
  for (size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i]->dimensionCount > inputs[widest]->dimensionCount) widest = i;
  }
  // The widest input sets the output rank, held to the size of the local array. That array lets
  // the output be written only once all inputs have been checked.
  const int n = std::min(inputs[widest]->dimensionCount, kMaxTensorDimensions);
  int result[kMaxTensorDimensions];
  for (int i = 0; i < n; ++i) result[i] = inputs[widest]->dims[i].extent;
  for (size_t j = 0; j < inputs.size(); ++j) {
    if (j == widest) continue;
    const Tensor* t = inputs[j];
    const int d = t->dimensionCount;
    for (int k = 0; k < d; ++k) {
      // Shapes are aligned at their last dimension. For {2,3,4} and {3,1}, the second shape's
      // entries meet positions 1 and 2, and the result is {2,3,4}.
      const int pos = n - d + k;
      if (pos < 0) continue;
      const int a = result[pos], b = t->dims[k].extent;
      if (a != 1 && b != 1 && a != b) {
        __android_log_print(ANDROID_LOG_ERROR, kEngineLogTag, "Broad cast error, dim1 = %d, dim2 = %d\n", b, a);
        return false;
      }
      // When the two extents differ, one of them is 1, so the product is the other one. This also
      // makes 1 against 0 give 0.
      if (a != b) result[pos] = a * b;
    }
  }
  Tensor* out = outputs[0];
  // Only rank and extents are set; the calling rule has to set type and format.
  out->dimensionCount = n;
  for (int i = 0; i < n; ++i) out->dims[i].extent = result[i];
  return true;
}

}  // namespace hnq
