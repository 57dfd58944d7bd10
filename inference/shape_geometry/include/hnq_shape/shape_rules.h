// Shape inference: one stateless rule per op type in a 605-slot table, and
// the driver functions every caller goes through.
#pragma once

#include <vector>

#include "hnq_core/tensor.h"
#include "hnq_model/schema.h"

namespace hnq {

class ShapeRule {
 public:
  virtual ~ShapeRule() = default;
  // Sets the outputs' dimensions, element type and format; false when the op
  // cannot be shaped.
  virtual bool computeOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs) const = 0;
  // Millions of operations; the base gives output 0's element count x 2^-20.
  virtual float estimateFlops(const ModelOp* op, const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs) const;

  // Inputs whose values (not only shape) the rule reads.
  std::vector<int> contentInputs;
};

constexpr int kShapeRuleSlots = 605;

struct ShapeRuleTable {
  ShapeRule* slots[kShapeRuleSlots] = {};
};

void initShapeRules();
ShapeRuleTable* shapeRuleTable();
void installShapeRule(ShapeRuleTable* table, ShapeRule* rule, int opType);
void registerAllShapeRules();

bool computeOpOutputShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                          const std::vector<Tensor*>& outputs);
float estimateOpFlops(const ModelOp* op, const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs);
std::vector<int> contentInputIndices(const ModelOp* op, int inputCount);
bool broadcastShape(const ModelOp* op, const std::vector<Tensor*>& inputs,
                    const std::vector<Tensor*>& outputs);

// The aspect ratios of a PriorBox: 1, then each ratio not yet listed (and
// its reciprocal when flipping).
std::vector<float> priorBoxAspectRatios(const PriorBoxParams* params);

// Element count of a tensor as the rules use it (byte size over element
// width; 0 for a zero width).
int shapeElementCount(const Tensor* tensor);

}  // namespace hnq
