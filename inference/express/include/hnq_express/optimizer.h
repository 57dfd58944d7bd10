// Records for graph optimisation passes: an owned array of parameter values
// and an optimizer that measures, proposes and changes nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "hnq_core/backend.h"

namespace hnq::express {

struct OptimizerParameters {
  // n values, not initialised; a negative n (or one whose byte size does not
  // fit in 32 bits) gives no array and count 0.
  explicit OptimizerParameters(int32_t n);
  virtual ~OptimizerParameters();
  OptimizerParameters(const OptimizerParameters&) = delete;
  OptimizerParameters& operator=(const OptimizerParameters&) = delete;

  float* values = nullptr;
  int32_t count = 0;
};

struct OptimizerCost {
  float first = 0.0f;
  float second = 0.0f;
};

class PassThroughOptimizer {
 public:
  // The tuning is copied; all zero without one.
  PassThroughOptimizer(int32_t forwardType, int32_t threadCount, const BackendTuning* tuning);
  virtual std::shared_ptr<OptimizerParameters> fetchParameters();
  virtual OptimizerCost measure();
  virtual bool execute();
  virtual ~PassThroughOptimizer() = default;

  const BackendTuning& tuning() const { return tuning_; }
  int32_t forwardType() const { return forwardType_; }
  int32_t threadCount() const { return threadCount_; }

 private:
  BackendTuning tuning_;
  int32_t forwardType_ = 0;
  int32_t threadCount_ = 0;
};

std::shared_ptr<OptimizerParameters> emptyOptimizerParameters();

}  // namespace hnq::express
