// The part every int8 convolution shares: its weights, int32 bias and float
// rescale factors, built once from the op and requantised once when the
// session first knows the tensors' quantisation; and the block reordering of
// byte matrices the int8 kernels read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hnq_core/backend.h"
#include "hnq_core/convolution_common.h"
#include "hnq_core/tensor.h"
#include "hnq_cpu/conv/convolution.h"
#include "hnq_kernels/int8_kernel_table.h"
#include "hnq_model/schema.h"

namespace hnq {

struct Int8ConvolutionResource {
  ~Int8ConvolutionResource();
  // Per output channel, the sum of its int8 weights.
  std::vector<int32_t> weightSums;
  // int8 [weight count], output channel after output channel, unpacked.
  std::shared_ptr<Tensor> weight;
  // int32 and float [roundUp(outputChannels, unit)].
  std::shared_ptr<Tensor> bias;
  std::shared_ptr<Tensor> scale;
  uint8_t reluFlag = 0;
  int32_t bitCount = 8;
  int32_t inputZeroPoint = 0;
  int32_t outputZeroPoint = 0;
  int8_t clampMin = -128;
  int8_t clampMax = 127;
  Backend* backend = nullptr;
  float inputScale = 0.0f;
  float outputScale = 0.0f;
  int32_t outputChannels = 0;
  std::once_flag quantOnce;

  // Moves bias and scale from the quantisation the op was built for to the
  // tensors' {scale, zero point, min, max}; only the first call counts.
  static void updateQuantScales(Int8ConvolutionResource* resource, const std::vector<float>& inputQuant,
                                const std::vector<float>& outputQuant);
};

// Empty on failure (buffers, or weights the decoder refuses). Empty
// quantisation vectors stand for {0, 0, -127, 127}.
std::shared_ptr<Int8ConvolutionResource> createInt8ConvolutionResource(Backend* backend,
                                                                       const ConvParams* conv,
                                                                       std::vector<float> inputQuant,
                                                                       std::vector<float> outputQuant);

// True when at least a fifth of the weights the sparse description counts
// are zero ("NNZElement" against outputChannels x inputCount x kernel area).
bool hasSparseInt8Weights(const ConvParams* conv);

// A (rows x columns) matrix of elementBytes-byte elements rewritten as tiles of
// b rows by a columns, the bytes of one position grouped per tile; flags bit 0
// orders a tile's cells row-wise (a x row + column), else column-wise.
size_t reorderBlockedSize(int columns, int rows, int elementBytes, int a, int b);
void reorderBlocked(uint8_t* dst, const uint8_t* src, int columns, int rows, int elementBytes, int a,
                    int b, int flags);

// Int8 convolutions over int8 NC4HW4 tensors (channel quads outermost, the
// batches inside each quad). Every one shares what the resource holds:
// weights, int32 bias, float scales, zero points and the clamp.
class Int8ConvolutionExecutionBase : public ConvolutionExecutionBase {
 public:
  Int8ConvolutionExecutionBase(Backend* backend, const ConvCommon* common,
                               std::shared_ptr<Int8ConvolutionResource> resource);
  // Requantises the resource once, computes padding, the column geometry,
  // the tile count and the part count.
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  virtual void getTileShape(int* unit, int* sourceUnit, int* destinationUnit) const = 0;
  const Int8ConvolutionResource* resource() const { return resource_.get(); }

 protected:
  std::shared_ptr<Int8ConvolutionResource> resource_;
  Int8Im2ColParameters im2col_;
  std::shared_ptr<Tensor> columnBuffer_;
  int batch_ = 1;
  int inputChannels_ = 0;
  int outputChannels_ = 0;
};

// Dense: weights packed into [ocQuads][blocks][4][16]; four output pixels per
// column tile, one int8 product tile per column tile.
class Int8TiledConvolutionExecution : public Int8ConvolutionExecutionBase {
 public:
  Int8TiledConvolutionExecution(Backend* backend, const ConvParams* conv, std::shared_ptr<Int8ConvolutionResource> resource);
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const ModelOp* op, Execution** out) override;
  void getTileShape(int* unit, int* sourceUnit, int* destinationUnit) const override;

 private:
  Int8TiledConvolutionExecution(Backend* backend, const ConvCommon* common, std::shared_ptr<Int8ConvolutionResource> resource,
                       Int8GemmTileKernel kernel, bool altRequested);
  Int8GemmTileKernel gemm_ = nullptr;
  bool altRequested_ = false;
  int packedBlocks_ = 0;
};

// Sparse: only the non-zero weights are stored, in blocks of "sparseBlockOC"
// output channels (4; else single rows); sixteen output pixels per column
// tile.
class SparseInt8TiledConvolutionExecution : public Int8ConvolutionExecutionBase {
 public:
  SparseInt8TiledConvolutionExecution(Backend* backend, const ConvParams* conv,
                             std::shared_ptr<Int8ConvolutionResource> resource);
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const ModelOp* op, Execution** out) override;
  void getTileShape(int* unit, int* sourceUnit, int* destinationUnit) const override;
  int blockSize() const { return sparse_ ? sparse_->blockSize : 0; }

 private:
  struct Packed {
    int blockSize = 1;
    std::vector<uint32_t> counts;
    std::vector<int32_t> deltas;
    SparseInt8MatMulKernel kernel = nullptr;
  };
  SparseInt8TiledConvolutionExecution(Backend* backend, const ConvCommon* common,
                             std::shared_ptr<Int8ConvolutionResource> resource, std::shared_ptr<Packed> packed);
  std::shared_ptr<Packed> sparse_;
  SparseInt8MatMulParameter matmul_;
};

// Op type 515: one input channel per output channel, one zero-point padded
// plane per part, one int8 depthwise line per output row.
class DepthwiseConvInt8Execution : public Execution {
 public:
  DepthwiseConvInt8Execution(Backend* backend, const ConvCommon* common,
                             std::shared_ptr<Int8ConvolutionResource> resource);
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const ModelOp* op, Execution** out) override;

 private:
  DepthwiseConvInt8Execution(Backend* backend, const ConvCommon* common,
                             std::shared_ptr<Int8ConvolutionResource> resource, bool shared);
  const ConvCommon* common_;
  std::shared_ptr<Int8ConvolutionResource> resource_;
  std::shared_ptr<Tensor> padded_;
  int threadCount_ = 1;
  int padX_ = 0, padY_ = 0, paddedWidth_ = 0, paddedHeight_ = 0;
};

// A float convolution whose QORB weights decode to int8 codes only: the float
// input is quantised with the table's activation scale and clamp, convolved in
// int8, and the sums become floats through the per-channel alpha and the bias.
class QorbInt8Convolution : public Execution {
 public:
  QorbInt8Convolution(const ConvCommon* common, Backend* backend, const DecodedWeights& weights,
                      const float* bias, int biasCount);
  ~QorbInt8Convolution() override;
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

 private:
  const ConvCommon* common_;
  std::shared_ptr<Tensor> packed_, zeroBias_, quantInput_, columns_;
  std::vector<float> alpha_, halfBias_;
  Int8Im2ColParameters im2col_;
  std::vector<float> post_;
  float activationScale_ = 0.0f;
  int activationMin_ = 0, activationMax_ = 0;
  int outputChannels_ = 0, inputCount_ = 0, threadCount_ = 1, tileCount_ = 0;
};

// Factories: ConvInt8 (513), DepthwiseConvInt8 (515), and the float
// factory's int8-only QORB branch.
Execution* createConvInt8Execution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                   const ModelOp* op, Backend* backend);
Execution* createDepthwiseConvInt8Execution(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                            const ModelOp* op, Backend* backend);
Execution* createQorbInt8Convolution(const Tensor* input, const Tensor* output, const ModelOp* op, Backend* backend,
                                     const std::shared_ptr<DecodedWeights>& weights);

}  // namespace hnq
