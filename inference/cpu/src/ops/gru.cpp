// RNNSequenceGRU: a gated recurrent unit over a time-major sequence
// X [T, B, I], forward and optionally backward. Per direction the inputs are
// gate weights [(I + U) x 2U] (update gate columns first, then reset), gate
// bias [2U], candidate weights [(I + U) x U], candidate bias [U] and the
// recurrent bias (2U for the gates, then U for the candidate). An optional
// last input holds the initial states [D, B, U].
#include <algorithm>
#include <cmath>
#include <cstring>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_cpu/ops/registrations.h"
#include "hnq_cpu/ops/vision_util.h"
#include "hnq_kernels/core_kernel_table.h"

namespace hnq {

namespace {

// y[0..n) = x[0..rows) x W[rows x n] + y (row-major W, rows accumulated in order).
void rowTimesMatrix(const float* x, int rows, const float* W, int n, int stride, float* y) {
  for (int k = 0; k < rows; ++k) {
    const float xk = x[k];
    const float* w = W + size_t(k) * stride;
    for (int j = 0; j < n; ++j) y[j] += xk * w[j];
  }
}

class CPURNNSequenceGRU : public Execution {
 public:
  CPURNNSequenceGRU(Backend* backend, const RNNParams* p) : Execution(backend) {
    if (p == nullptr) return;
    outputAllSteps_ = p->keepAllOutputs();
    bidirectional_ = p->bidirectional();
    linearBeforeReset_ = p->linearBeforeReset();
    numUnits_ = p->numUnits();
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const Tensor* X = inputs[0];
    const int U = numUnits_;
    const int D = bidirectional_ ? 2 : 1;
    if (X->dimensionCount != 3 || U < 1 || int(inputs.size()) < 1 + 5 * D) return NOT_SUPPORTED;
    for (const Tensor* t : inputs)
      if (t->type != kFloat32) return NOT_SUPPORTED;
    T_ = X->dims[0].extent;
    B_ = X->dims[1].extent;
    I_ = X->dims[2].extent;
    const int64_t IU = int64_t(I_) + U;
    // Weight sizes in double: U comes from the model and can be huge.
    const double iu = double(IU), u = double(U);
    // The weights and biases each direction reads.
    for (int d = 0; d < D; ++d) {
      const int base = 1 + 5 * d;
      if (double(extentProduct(inputs[base])) < iu * 2 * u || double(extentProduct(inputs[base + 1])) < 2 * u ||
          double(extentProduct(inputs[base + 2])) < iu * u || double(extentProduct(inputs[base + 3])) < u ||
          double(extentProduct(inputs[base + 4])) < 3 * u) {
        return NOT_SUPPORTED;
      }
    }
    const size_t n = inputs.size();
    initial_ = (!bidirectional_ && n > 6) || (bidirectional_ && n >= 12) ? inputs.back() : nullptr;
    const double states = double(D) * B_ * u;
    if (initial_ != nullptr && double(extentProduct(initial_)) < states) return NOT_SUPPORTED;
    // Per-step states [T, D, B, U] in output 0, or final states [D, B, U].
    if (outputs.empty() || outputs[0]->type != kFloat32 ||
        double(extentProduct(outputs[0])) < (outputAllSteps_ ? double(T_) * states : states) ||
        (outputAllSteps_ && outputs.size() > 1 &&
         (outputs[1]->type != kFloat32 || double(extentProduct(outputs[1])) < states))) {
      return NOT_SUPPORTED;
    }
    hidden_.assign(size_t(U), 0.0f);
    inputAndState_.assign(size_t(IU + U), 0.0f);
    gates_.assign(size_t(2 * U), 0.0f);
    resetHidden_.assign(size_t(U), 0.0f);
    return NO_ERROR;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    const int U = numUnits_;
    const int D = bidirectional_ ? 2 : 1;
    const float* X = inputs[0]->data<float>();
    float* steps = outputAllSteps_ ? outputs[0]->data<float>() : nullptr;
    float* finals = nullptr;
    if (!outputAllSteps_) {
      finals = outputs[0]->data<float>();
    } else if (outputs.size() > 1) {
      finals = outputs[1]->data<float>();
    }
    for (int d = 0; d < D; ++d) {
      const Tensor* const* w = inputs.data() + 1 + 5 * d;
      for (int b = 0; b < B_; ++b) {
        if (initial_ != nullptr) {
          std::memcpy(hidden_.data(), initial_->data<float>() + (size_t(d) * B_ + b) * U, size_t(U) * 4);
        } else {
          std::fill(hidden_.begin(), hidden_.end(), 0.0f);
        }
        for (int s = 0; s < T_; ++s) {
          const int t = d == 0 ? s : T_ - 1 - s;
          cell(X + (size_t(t) * B_ + b) * I_, w);
          if (steps != nullptr) std::memcpy(steps + ((size_t(t) * D + d) * B_ + b) * U, hidden_.data(), size_t(U) * 4);
        }
        if (finals != nullptr) std::memcpy(finals + (size_t(d) * B_ + b) * U, hidden_.data(), size_t(U) * 4);
      }
    }
    return NO_ERROR;
  }

 private:
  void cell(const float* x, const Tensor* const* w) {
    const int U = numUnits_, I = I_;
    const float* Wg = w[0]->data<float>();
    const float* bg = w[1]->data<float>();
    const float* Wc = w[2]->data<float>();
    const float* bc = w[3]->data<float>();
    const float* rb = w[4]->data<float>();
    float* xh = inputAndState_.data();
    float* h = hidden_.data();
    std::memcpy(xh, x, size_t(I) * 4);
    std::memcpy(xh + I, h, size_t(U) * 4);
    float* g = gates_.data();
    std::fill(gates_.begin(), gates_.end(), 0.0f);
    rowTimesMatrix(xh, I + U, Wg, 2 * U, 2 * U, g);
    for (int j = 0; j < 2 * U; ++j) {
      const float v = (g[j] + bg[j]) + rb[j];
      g[j] = float(1.0 / (1.0 + double(std::exp(-v))));
    }
    const float* u = g;
    float* r = g + U;
    // The element-wise products and sums go through the engine's row
    // routines (one row of U values each; products four lanes a step).
    const size_t n = size_t(U);
    float* scratch = xh + I + U;
    if (!linearBeforeReset_) {
      // [x, r * h] x Wc + (rb_c + bc), written over r.
      multiplyMatricesElementwise(xh + I, r, h, n, 0, 0, 0, 1);
      addMatricesElementwise(scratch, rb + 2 * U, bc, n, 0, 0, 0, 1);
      std::memcpy(r, scratch, n * 4);
      rowTimesMatrix(xh, I + U, Wc, U, U, r);
    } else {
      // r * (h x Wh + rb_c) + x x Wx + bc; the product goes to the scratch
      // row, not over one of its own operands.
      float* rh = resetHidden_.data();
      std::fill(resetHidden_.begin(), resetHidden_.end(), 0.0f);
      rowTimesMatrix(h, U, Wc + size_t(I) * U, U, U, rh);
      addMatricesElementwise(rh, rh, rb + 2 * U, n, 0, 0, 0, 1);
      multiplyMatricesElementwise(scratch, r, rh, n, 0, 0, 0, 1);
      rowTimesMatrix(x, I, Wc, U, U, scratch);
      addMatricesElementwise(r, scratch, bc, n, 0, 0, 0, 1);
    }
    for (int k = 0; k < U; ++k) {
      const float t = std::tanh(r[k]);
      h[k] = std::fma(u[k], h[k], std::fma(-u[k], t, t));
    }
  }

  bool outputAllSteps_ = false, bidirectional_ = false, linearBeforeReset_ = false;
  int numUnits_ = 0;
  int T_ = 0, B_ = 0, I_ = 0;
  const Tensor* initial_ = nullptr;
  std::vector<float> hidden_, inputAndState_, gates_, resetHidden_;
};

class RNNSequenceGRUFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs, const ModelOp* op,
                      Backend* backend) const override {
    if (inputs.empty() || outputs.empty()) return nullptr;
    return new CPURNNSequenceGRU(backend, op != nullptr ? op->paramsAsRNNParams() : nullptr);
  }
};

}  // namespace

void registerCPURNNSequenceGRUFactory() {
  static const RNNSequenceGRUFactory factory;
  registerCPUExecutionFactory(OpType_RNNSequenceGRU, &factory);
}

}  // namespace hnq
