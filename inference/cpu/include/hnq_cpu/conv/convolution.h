// Float convolutions, transposed convolutions and matrix products of the CPU
// back end. Tensors are float NC4HW4: channel blocks of four outermost, the
// batch inside each block, then rows and columns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "hnq_core/backend.h"
#include "hnq_core/convolution_common.h"
#include "hnq_cpu/conv/strassen_matmul.h"
#include "hnq_cpu/cpu_backend.h"

namespace hnq {

// Which algorithm an execution of this family runs.
enum class ConvolutionKind {
  Tiled,
  Sparse,
  Pointwise,
  Winograd,
  Group,
  Depthwise,
  Deconvolution,
  DepthwiseDeconvolution,
  Depthwise3x3
};

// Whether input and output hold 32-bit floats, as the float kernels read and
// write them (logs the refusal otherwise): a model may declare other element
// types for a convolution's tensors.
bool floatTensors(const char* what, const Tensor* input, const Tensor* output);

// The kernel's area kernelX x kernelY, or -1 when a side is below 1 or the
// area leaves int: the model's fields size and index the weights by it.
int kernelAreaOf(const ConvCommon* common);

// Padding and the clamp of the fused activation, shared by every convolution.
class ConvolutionExecutionBase : public Execution {
 public:
  ConvolutionExecutionBase(const ConvCommon* common, Backend* backend);
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  // {1, 1, min, max}: relu -> min 0; relu6 -> [0, 6] (relu6 wins).
  std::vector<float> convolutionPostParameters() const;
  int padX() const { return padX_; }
  int padY() const { return padY_; }
  ConvolutionKind kind() const { return kind_; }
  void markInvalid() { valid_ = false; }

 protected:
  ConvolutionKind kind_ = ConvolutionKind::Tiled;
  CPUBackend* cpu() const { return static_cast<CPUBackend*>(backend()); }
  // Whether the tensors hold floats and have the channel counts the weights
  // were made for (logs the refusal otherwise): the kernels read ic channels
  // of the input and write oc of the output whatever the tensors hold.
  bool channelsMatchWeights(const Tensor* input, const Tensor* output, int ic, int oc) const;
  // Whether the model's strides and dilations are each at least 1 (logs the
  // refusal otherwise): the window loops divide by them and step by them.
  static bool windowStepsPositive(const char* what, const ConvCommon* common);
  const ConvCommon* common_;
  int padX_ = 0;
  int padY_ = 0;
};

// Packed weights and bias, shared by an execution and its clones.
struct ConvolutionResource {
  ~ConvolutionResource();
  std::shared_ptr<Tensor> weight;
  std::shared_ptr<Tensor> bias;
  Backend* backend = nullptr;
};

// Bias of roundUp(count, 4) floats in static storage, zero tail.
bool allocateConvolutionBias(ConvolutionResource* resource, const float* bias, int count);
// A tensor of the shape with its memory from the back end (null on failure).
std::shared_ptr<Tensor> makeBackendTensor(Backend* backend, const std::vector<int>& shape,
                                          StorageKind kind, ElementType type = kFloat32,
                                          DimensionType dimType = DIMENSION_NCHW);

// Factories (execution registry rows).
Execution* createConvolutionExecution(const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs, const ModelOp* op,
                                      Backend* backend);
Execution* createConvolutionUnit(const Tensor* input, const Tensor* output, Backend* backend,
                                 const ConvParams* conv, const float* weights, int weightCount,
                                 const float* bias, int biasCount);
Execution* createConvolutionDepthwiseExecution(const std::vector<Tensor*>& inputs,
                                               const std::vector<Tensor*>& outputs,
                                               const ModelOp* op, Backend* backend);
Execution* createDeconvolutionExecution(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs, const ModelOp* op,
                                        Backend* backend);
Execution* createDeconvolutionDepthwiseExecution(const std::vector<Tensor*>& inputs,
                                                 const std::vector<Tensor*>& outputs,
                                                 const ModelOp* op, Backend* backend);
// A float deconvolution on the CPU whose kernel spans more than two strides
// (dilation 1) runs phase by phase (sub-kernels per stride phase).
bool useStridedDeconvolution(const ConvCommon* common, const Backend* backend);
Execution* createStridedDeconvolution(const ModelOp* op, Backend* backend);
// Sub-kernels of a strided deconvolution made by createStridedDeconvolution.
size_t stridedDeconvolutionUnitCount(const Execution* e);
// Of those, the square ones computed as transposed Winograd F(3, taps).
size_t stridedDeconvolutionWinogradUnitCount(const Execution* e);
// The transform blocks of its Winograd sub-kernels (one each up to 6 x 6 taps).
size_t stridedDeconvolutionWinogradBlockCount(const Execution* e);
bool useSparseConvolution(int weightCount, const SparseParams* sparse);
bool canUseWinograd(const ConvCommon* common);
int bestWinogradUnit(const ConvCommon* common, const Tensor* input, const Tensor* output,
                     int threadCount, Backend* backend);


// General dense convolution: one packed product per tile of 12 output
// positions, gathered from the input without an im2col buffer.
class DenseTiledConvolution : public ConvolutionExecutionBase {
 public:
  DenseTiledConvolution(const ConvCommon* common, Backend* backend, const float* weights,
                        int weightCount, const float* bias, int biasCount);
  DenseTiledConvolution(std::shared_ptr<ConvolutionResource> resource, const ConvCommon* common,
                        Backend* backend, int ic, int oc);
  // The sparse form: only the non-zero weights are stored, in blocks of the
  // attributes' "sparseBlockOC" output channels (4, else 1 or 4).
  DenseTiledConvolution(const ConvCommon* common, Backend* backend, const float* weights,
                        int weightCount, const SparseParams* sparse, const float* bias,
                        int biasCount);
  int sparseBlockSize() const { return sparse_ ? sparse_->blockSize : 0; }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const ModelOp* op, Execution** out) override;

 private:
  struct SparseWeights {
    int blockSize = 1;
    std::vector<int32_t> counts;
    std::vector<int32_t> deltas;
    SparseMatMulKernel kernel = nullptr;
  };
  std::shared_ptr<ConvolutionResource> resource_;
  std::shared_ptr<SparseWeights> sparse_;
  int ic_ = 0, oc_ = 0;
  int taskCount_ = 0;
  std::function<void(int)> task_;
  const float* runInput_ = nullptr;
  float* runOutput_ = nullptr;
};

// A convolution whose weights (input 1, [oc, ic, kernelY, kernelX]) and
// optional bias (input 2) are tensors: repacked at every run, then computed by
// a dense tiled convolution over the repacked buffers.
class MultiInputTiledConvolution : public ConvolutionExecutionBase {
 public:
  MultiInputTiledConvolution(const ConvCommon* common, Backend* backend);
  ~MultiInputTiledConvolution() override;
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;

 private:
  std::shared_ptr<Tensor> packed_, reordered_, bias_;
  std::unique_ptr<DenseTiledConvolution> worker_;
  int ic_ = 0, oc_ = 0, area_ = 0;
};

// 1x1 stride-1 convolution as planned matrix products.
class PointwiseConvolutionExecution : public ConvolutionExecutionBase {
 public:
  PointwiseConvolutionExecution(const ConvCommon* common, Backend* backend, const float* weights,
                       int weightCount, const float* bias, int biasCount);
  PointwiseConvolutionExecution(std::shared_ptr<ConvolutionResource> resource, const ConvCommon* common,
                       Backend* backend, int ic, int oc);
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const ModelOp* op, Execution** out) override;
  // True when the last resize split the plane (else the output channels).
  bool splitByPlane() const { return splitByPlane_; }

 private:
  struct Unit {
    bool valid = false;
    int32_t inputOffset = 0, weightOffset = 0, biasOffset = 0, outputOffset = 0;
    std::shared_ptr<StrassenMatMul> matMul;
  };
  std::shared_ptr<ConvolutionResource> resource_;
  int ic_ = 0, oc_ = 0;
  std::vector<Unit> units_;
  bool splitByPlane_ = false;
};

// Convolution group by group through planar copies of the channel slices.
class GroupConvolutionExecution : public ConvolutionExecutionBase {
 public:
  GroupConvolutionExecution(const ConvCommon* common, Backend* backend, std::vector<std::shared_ptr<Execution>> units);
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  size_t unitCount() const { return units_.size(); }
  const Execution* unit(size_t i) const { return units_[i].get(); }

 private:
  std::unique_ptr<Tensor> planarInput_, planarOutput_, groupInput_, groupOutput_;
  std::vector<std::shared_ptr<Execution>> units_;
};

// Winograd F(unit x unit, k x k) for square stride-1 kernels.
class WinogradConvolutionExecution : public ConvolutionExecutionBase {
 public:
  WinogradConvolutionExecution(const ConvCommon* common, const Tensor* input, const Tensor* output,
                      Backend* backend, const float* weights, int weightCount, const float* bias,
                      int biasCount, int unit);
  ~WinogradConvolutionExecution() override;
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  // A clone shares the transformed weights, the bias and the chosen
  // transforms; only its scratch memory is its own (sized at its resize).
  bool onClone(Backend* backend, const ModelOp* op, Execution** out) override;
  int unit() const { return unit_; }

 private:
  struct Shared;
  WinogradConvolutionExecution(const WinogradConvolutionExecution& source, const ConvCommon* common, Backend* backend);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ConvolutionResource> resource_;
  int unit_ = 0, alpha_ = 0, ic_ = 0, oc_ = 0;
  uint8_t* scratch_ = nullptr;
  size_t perThreadFloats_ = 0;
};

// Op type 39: C = A x B (+ bias row).
class CPUMatMul : public Execution {
 public:
  CPUMatMul(Backend* backend, bool transposeA, bool transposeB, bool rowMajorOutput, bool useThreads);
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override;
  void run(const float* A, const float* B, float* C, const float* bias);

 private:
  bool transposeA_, transposeB_, rowMajorOutput_, useThreads_;
  std::vector<std::pair<std::function<void(int, const float*, const float*, const float*)>, int>> preSteps_;
  std::vector<std::pair<std::function<void(int, const float*, const float*, const float*, float*)>, int>> postSteps_;
  std::shared_ptr<StrassenMatMul> strassen_;
  bool biasDirect_ = false;
};

// Registry rows of this family: Convolution (12), ConvolutionDepthwise (13),
// Deconvolution, DeconvolutionDepthwise (18) and MatMul (39).
// The factory operation of the float convolution's registry row: every float
// convolution goes through createConvolutionExecution.
Execution* createConvolutionFactoryEntry(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                         const ModelOp* op, Backend* backend);
void registerCPUConvolutionFactory();  // Convolution
void registerCPUConvInt8Factory();     // ConvInt8
void registerCPUConvolutionFamily();

}  // namespace hnq
