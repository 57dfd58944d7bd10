// Planned matrix products C (e x h) = A (e x l) x B (l x h) on the CPU back
// end: A and C in C4 blocks, B in packed 8-column blocks. Large products are
// split by Strassen's recursion while the saved multiplications outweigh the
// extra additions; the leaves run the packed 12 x 8 tile kernels. A plan is a
// list of units run in order on the worker pool; it holds views (table index,
// byte offset, block stride) so it can be rerun on other buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "hnq_core/backend.h"
#include "hnq_core/tensor.h"

namespace hnq {

class CPUBackend;

class StrassenMatMul {
 public:
  struct MatrixView {
    int32_t tableIndex = -1;
    int32_t byteOffset = 0;
    int32_t blockStride = 0;
    MatrixView plus(int64_t bytes) const {
      MatrixView v = *this;
      v.byteOffset = int32_t(byteOffset + bytes);
      return v;
    }
  };
  struct PlannedUnit {
    std::function<void(int)> function;
    int32_t partCount = 1;
  };

  StrassenMatMul(CPUBackend* backend, bool multiThread, int maxDepth);
  virtual ~StrassenMatMul();

  // Strides are block strides in elements. Returns 0 or 1 (no scratch).
  int plan(int e, int l, int h, int aStride, int bStride, int cStride, const uint8_t* A,
           const uint8_t* B, uint8_t* C, bool hasBias, const uint8_t* bias,
           const std::vector<float>& postParameters);
  // A, B (, bias) -> C from tensors: e = A extent 1, l = B extent 1 (or the
  // override), h = min(B extent 0 x B extent 2, 4 x C extent 0) (or the override).
  int planFromTensors(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const std::vector<float>& postParameters, int lOverride = 0,
                      int hOverride = 0);
  // Non-null arguments replace their table entries; then every unit runs.
  void run(const uint8_t* A, const uint8_t* B, const uint8_t* bias, uint8_t* C);
  void reset();

  size_t unitCount() const { return units_.size(); }
  // Number of Strassen levels taken by the last plan (for tests).
  int strassenSteps() const { return strassenSteps_; }

 private:
  int planLevel(int e, int l, int h, MatrixView A, MatrixView B, MatrixView C, MatrixView bias,
                int depth, const std::vector<float>& post);
  int planBasic(int e, int l, int h, MatrixView A, MatrixView B, MatrixView C, MatrixView bias,
                const std::vector<float>& post);
  int planTiled(int e, int l, int h, MatrixView A, MatrixView B, MatrixView C, MatrixView bias,
                const std::vector<float>& post);
  void addPostUnit(int e, int lines, MatrixView C, MatrixView bias, const std::vector<float>& post);
  uint8_t* address(const MatrixView& v) const {
    return addressTable_[size_t(v.tableIndex)] + v.byteOffset;
  }
  int parts() const;

  std::vector<PlannedUnit> units_;
  int32_t maxDepth_;
  bool multiThread_;
  CPUBackend* backend_;
  std::vector<uint8_t*> addressTable_;
  int strassenSteps_ = 0;
};

}  // namespace hnq
