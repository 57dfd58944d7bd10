// Optimizer records: nothing in the engine drives them yet.
#include "hnq_express/optimizer.h"


namespace hnq::express {

// Provides a float buffer that frees itself and an optimizer that does no work: it stores its
// settings, offers no parameters, reports zero cost and succeeds at once.
OptimizerParameters::OptimizerParameters(int32_t n) {
  // The size in bytes must fit in 32 bits signed, so at four bytes each 536870911 floats is the
  // limit.
  if (n < 0 || int64_t(n) * int64_t(sizeof(float)) > int64_t(INT32_MAX)) return;
  values = new float[size_t(n)];
  count = n;
}

OptimizerParameters::~OptimizerParameters() { delete[] values; }

PassThroughOptimizer::PassThroughOptimizer(int32_t forwardType, int32_t threadCount, const BackendTuning* tuning)
    : tuning_(), forwardType_(forwardType), threadCount_(threadCount) {
  if (tuning != nullptr) tuning_ = *tuning;
}

std::shared_ptr<OptimizerParameters> PassThroughOptimizer::fetchParameters() { return nullptr; }

OptimizerCost PassThroughOptimizer::measure() { return OptimizerCost{0.0f, 0.0f}; }

bool PassThroughOptimizer::execute() { return true; }

std::shared_ptr<OptimizerParameters> emptyOptimizerParameters() { return nullptr; }

}  // namespace hnq::express
