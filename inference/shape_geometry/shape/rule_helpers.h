// Small pieces several shape rule sources share: installing a rule of a
// given class and reading or setting a tensor's data format.
#pragma once

#include "hnq_core/tensor.h"
#include "hnq_shape/shape_rules.h"

namespace hnq::shape_helpers {

template <typename Rule>
void installNew(int type) {
  installShapeRule(shapeRuleTable(), new Rule, type);
}

// Logs at error level why `op` cannot be shaped, naming its type, its name and
// the field or input at fault (the text after the colon), and returns false so
// that a rule can `return refuse(op, ...)`.
bool refuse(const ModelOp* op, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline DataFormat formatOf(const Tensor* t) { return getTensorDescription(t)->format; }
inline void setFormat(Tensor* t, DataFormat f) { getTensorDescription(t)->format = f; }

}  // namespace hnq::shape_helpers
