// Registry rows of the convolution and matrix-product family, kept in their
// own list so the execution table's other rows stay untouched.
#include "hnq_cpu/conv/convolution.h"
#include "hnq_cpu/conv/int8_convolution.h"

namespace hnq {

namespace {

// Adapts a free creation function to the ExecutionFactory interface. The function is a template
// argument, so a factory object carries no state and each function gets a factory type of its own.
template <Execution* (*Create)(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                               const ModelOp*, Backend*)>
class FunctionFactory : public ExecutionFactory {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op, Backend* backend) const override {
    return Create(inputs, outputs, op, backend);
  }
};

// Ignores the tensors. An op without MatMulParams is taken as a product with neither side
// transposed.
Execution* createMatMulExecution(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                                 const ModelOp* op, Backend* backend) {
  const MatMulParams* p = op->paramsAsMatMulParams();
  const bool ta = p != nullptr && p->transposeA();
  const bool tb = p != nullptr && p->transposeB();
  return new CPUMatMul(backend, ta, tb, true, true);
}

}  // namespace

Execution* createConvolutionFactoryEntry(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                                         const ModelOp* op, Backend* backend) {
  return createConvolutionExecution(inputs, outputs, op, backend);
}

// The registry is handed the factory's address, so the object must outlive this call. A
// function-local static does: it is built on the first call, and a repeated call registers the
// same address again.
void registerCPUConvolutionFactory() {
  static const FunctionFactory<createConvolutionFactoryEntry> convolution;
  registerCPUExecutionFactory(OpType_Convolution, &convolution);
}

void registerCPUConvInt8Factory() {
  static const FunctionFactory<createConvInt8Execution> convInt8;
  registerCPUExecutionFactory(OpType_ConvInt8, &convInt8);
}

// Calls the two single-op registrars first, so a caller of this function needs neither of them.
// The remaining factories are static for the same reason as theirs: the registry gets their
// addresses. A new op of the family needs both a static factory and a register call here.
void registerCPUConvolutionFamily() {
  registerCPUConvolutionFactory();
  registerCPUConvInt8Factory();
  static const FunctionFactory<createConvolutionDepthwiseExecution> depthwise;
  static const FunctionFactory<createDeconvolutionExecution> deconvolution;
  static const FunctionFactory<createDeconvolutionDepthwiseExecution> depthwiseDeconvolution;
  static const FunctionFactory<createMatMulExecution> matMul;
  registerCPUExecutionFactory(OpType_ConvolutionDepthwise, &depthwise);
  registerCPUExecutionFactory(OpType_Deconvolution, &deconvolution);
  registerCPUExecutionFactory(OpType_DeconvolutionDepthwise, &depthwiseDeconvolution);
  registerCPUExecutionFactory(OpType_MatMul, &matMul);
  static const FunctionFactory<createDepthwiseConvInt8Execution> depthwiseInt8;
  registerCPUExecutionFactory(OpType_DepthwiseConvInt8, &depthwiseInt8);
}

}  // namespace hnq
