// The size budget the engine's fuzz targets share: models whose tensors could
// grow past a few million elements are skipped before a session is made.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "hnq_interpreter/interpreter.h"

namespace hnq_fuzz {

// Models whose tensors could grow past a few million elements are skipped:
// they test allocation limits and run time, not parsing. Broadcasting
// multiplies the sizes of its operands and BroadcastTo takes its extents from
// int32 constants, so the budget covers the product of all Input sizes and
// of all int32 constant values together.
// Weights a convolution declares without having to store them: its channel
// and kernel counts size the per-channel records and weight copies made at
// set-up, and a codebook or sparse buffer's shape header (a count byte, then
// 16-bit extents) expands a few bytes into that many weights. Such models are
// valid and simply large, so they are skipped with the others above.
inline double declaredConvolutionWeights(const hnq::ConvParams* c) {
  double weights = 1.0;
  if (const hnq::ConvCommon* k = c->common()) {
    for (int32_t v : {k->outputCount(), k->inputCount(), k->kernelX(), k->kernelY()})
      weights *= v > 1 ? double(v) : 1.0;
  }
  const hnq::QuantWeights* q = c->quantWeights();
  if (q != nullptr && (q->type() == 1 || q->type() == 2) && q->buffer() != nullptr && q->buffer()->size() >= 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(q->buffer()->data());
    const size_t d = b[0];
    double expanded = 1.0;
    for (size_t i = 0; i < d && 3 + 2 * i <= q->buffer()->size(); ++i)
      expanded *= double(uint32_t(b[1 + 2 * i]) | uint32_t(b[2 + 2 * i]) << 8);
    weights = std::max(weights, expanded);
  }
  return weights;
}

inline bool modestSizes(const hnq::ModelGraph* net, double kBudget = double(1 << 22)) {
  constexpr double kWeightBudget = double(1 << 22);
  if (net->oplist() == nullptr) return true;
  double total = 1.0;
  for (const hnq::ModelOp* op : *net->oplist()) {
    if (const hnq::InputParams* p = op->paramsAsInputParams()) {
      if (p->dims() != nullptr)
        for (int32_t d : *p->dims()) total *= d > 1 ? double(d) : 1.0;
    }
    if (const hnq::TensorData* t = op->paramsAsTensorData()) {
      if (t->int32s() != nullptr)
        for (int32_t v : *t->int32s()) total *= v > 1 || v < -1 ? std::fabs(double(v)) : 1.0;
    }
    // Parameters that size temporaries: tensor-array element shapes, the
    // LRN window (its padded view), convolution padding and the 3-D kernels
    // and pads (the im2col matrices).
    if (const hnq::TensorArrayParams* t = op->paramsAsTensorArrayParams()) {
      if (t->x8() != nullptr)
        for (int32_t v : *t->x8()) total *= v > 1 ? double(v) : 1.0;
    }
    if (const hnq::LRNParams* l = op->paramsAsLRNParams()) total *= l->x6() > 1 ? double(l->x6()) : 1.0;
    // Padding enlarges a convolution's output (and its im2col view).
    if (const hnq::ConvParams* c = op->paramsAsConvParams()) {
      if (!(declaredConvolutionWeights(c) <= kWeightBudget)) return false;
      if (const hnq::ConvCommon* k = c->common()) {
        total *= k->padX() > 1 ? double(k->padX()) : 1.0;
        total *= k->padY() > 1 ? double(k->padY()) : 1.0;
      }
    }
    if (const hnq::Conv3DParams* c = op->paramsAsConv3DParams()) {
      if (c->common() != nullptr) {
        for (const auto* v : {c->common()->kernels(), c->common()->pads()})
          if (v != nullptr)
            for (int32_t e : *v) total *= e > 1 ? double(e) : 1.0;
      }
    }
    if (total > kBudget) return false;
  }
  return true;
}

}  // namespace hnq_fuzz
