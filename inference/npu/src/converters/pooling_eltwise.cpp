// Pooling as "Pooling" (global pooling over a large even plane as a 2x2
// pooling and a global one); Eltwise as "Eltwise" or "Sub"; DepthToSpace as an
// NHWC "DepthToSpace" between two "Permute".
#include "converter_common.h"

namespace hnq {
namespace {

// Turns three kinds of engine operation into NPU graph operators. For each class, the static
// accepts filters out forms the NPU operator cannot express, and onResize relies on those checks,
// reading parameters without testing them again where accepts demanded them. Each onResize maps
// the graph inputs, looks up the operators that produce its operands, gives NOT_SUPPORTED if one
// is missing, wires new operators by named inputs and attributes, and hands them to
// registerOutputOps in the order data flows through them. No graph state is kept in the classes
// themselves.
std::vector<int64_t> ints(std::initializer_list<int64_t> v) { return std::vector<int64_t>(v); }

class HiAiPoolingConverter : public HiAiOpConverter {
 public:
  HiAiPoolingConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    // The producer test stands before the read of inputs[0], and the rank test is what lets
    // onResize read extents up to index 3 for a global pooling.
    return hasName(op) && op->paramsAsPoolParams() != nullptr && inputHasProducer(backend, op, inputs, 0) &&
           inputs[0]->dimensionCount >= 4;
  }

  // Shared by the single pooling and both stages of the split one, so the attribute set stays the
  // same for all. Lists are ordered vertical before horizontal: pad as {padY, padY, padX, padX},
  // window as {h, w}, stride as {sy, sx}.
  static void setCommon(ge::Operator& op, int64_t dataMode, int64_t padMode, int64_t mode, const std::vector<int64_t>& pad,
                        const std::vector<int64_t>& window, const std::vector<int64_t>& stride, bool global) {
    op.SetAttr("data_mode", ge::AttrValue::CreateFrom(dataMode));
    op.SetAttr("pad_mode", ge::AttrValue::CreateFrom(padMode));
    op.SetAttr("ceil_mode", ge::AttrValue::CreateFrom(int64_t(0)));
    op.SetAttr("mode", ge::AttrValue::CreateFrom(mode));
    op.SetAttr("pad", ge::AttrValue::CreateFrom(pad));
    op.SetAttr("window", ge::AttrValue::CreateFrom(window));
    op.SetAttr("stride", ge::AttrValue::CreateFrom(stride));
    op.SetAttr("global_pooling", ge::AttrValue::CreateFrom(global));
  }

  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    auto main = std::make_shared<ge::Operator>(n, "Pooling");
    const PoolParams* p = mOp->paramsAsPoolParams();
    // Type 1 keeps its code; any other type becomes mode 0.
    const int64_t mode = p->type() == 1 ? 1 : 0;
    const int64_t dataMode = p->padType() == 1 || p->padType() == 2 ? 1 : 0;
    // The engine's padType 1 becomes 5 and 2 becomes 6, both with data_mode 1; other values give 0
    // for both attributes. The two lines must name the same padTypes, or the attributes disagree.
    const int64_t padMode = p->padType() == 1 ? 5 : p->padType() == 2 ? 6 : 0;
    int64_t h = p->kernelY(), w = p->kernelX();
    const bool global = p->isGlobal();
    if (global) {
      // A global pooling ignores the kernel in the parameters and takes the whole plane as its
      // window. The plane's position depends on the layout: for order 0, extents {1, 256, 128, 32}
      // give h = 256 and w = 128; otherwise {1, 32, 256, 128} gives the same.
      const bool nhwc = inputs[0]->dimensionOrder() == 0;
      h = inputs[0]->extent(nhwc ? 1 : 2);
      w = inputs[0]->extent(nhwc ? 2 : 3);
    }
    // Strides of zero or below are raised to 1.
    const int64_t sx = std::max(1, p->strideX()), sy = std::max(1, p->strideY());
    OperatorPtr producer = mNpuBackend->findProducerOp(mOp, 0);
    if (!producer) return NOT_SUPPORTED;
    const std::vector<int64_t> pad = {p->padY(), p->padY(), p->padX(), p->padX()};
    // Equal 2x2 blocks cover an even plane exactly, so the maximum of block maxima, or the mean of
    // block means, is that of the whole plane. An odd extent would leave a row or column outside
    // the blocks, so such a plane keeps the single operator. The limit is inclusive: 256 x 256 =
    // 65536 is split, 254 x 256 = 65024 is not.
    if (global && h * w >= 65536 && h % 2 == 0 && w % 2 == 0) {
      auto first = std::make_shared<ge::Operator>(n + "_2x2", "Pooling");
      first->SetInput("x", *producer);
      setCommon(*first, 0, 0, mode, ints({0, 0, 0, 0}), ints({2, 2}), ints({2, 2}), false);
      main->SetInput("x", *first);
      // The second stage sees the halved plane, so its window is halved too: 256 x 256 leaves 128
      // x 128. It carries the op's own name, while the first stage gets a suffix to keep names
      // distinct.
      setCommon(*main, dataMode, padMode, mode, pad, {h / 2, w / 2}, {sy, sx}, true);
      mNpuBackend->registerOutputOps(mOp, {first, main}, outputs);
      return NO_ERROR;
    }
    main->SetInput("x", *producer);
    setCommon(*main, dataMode, padMode, mode, pad, {h, w}, {sy, sx}, global);
    mNpuBackend->registerOutputOps(mOp, {main}, outputs);
    return NO_ERROR;
  }
};

class HiAiEltwiseConverter : public HiAiOpConverter {
 public:
  HiAiEltwiseConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}
  // Two computed operands; weighted sums (coefficients other than 1) and more
  // than two operands are not expressed by the NPU form and stay on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    if (!hasName(op) || inputs.size() != 2) return false;
    const EltwiseParams* p = op->paramsAsEltwiseParams();
    // An op without parameters counts as type 0; onResize uses the same default, and the two must
    // stay equal.
    const int type = p != nullptr ? p->type() : 0;
    if (type < 0 || type > 3) return false;
    // An absent or empty coefficient list passes, as does one holding only ones.
    if (p != nullptr && p->coefficients() != nullptr)
      for (float c : *p->coefficients())
        if (c != 1.0f) return false;
    return inputHasProducer(backend, op, inputs, 0) && inputHasProducer(backend, op, inputs, 1);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    const EltwiseParams* p = mOp->paramsAsEltwiseParams();
    const int64_t type = p != nullptr ? p->type() : 0;
    OperatorPtr a = mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    OperatorPtr b = mNpuBackend->producerOfTensor(inputIndex(mOp, 1));
    if (!a || !b) return NOT_SUPPORTED;
    // Subtraction is not commutative: input 0 must stay x1 and input 1 x2, which gives input 0
    // minus input 1.
    if (type == 3) {
      auto sub = std::make_shared<ge::Operator>(n, "Sub");
      sub->SetInput("x1", *a).SetInput("x2", *b);
      mNpuBackend->registerOutputOps(mOp, {sub}, outputs);
      return NO_ERROR;
    }
    auto op = std::make_shared<ge::Operator>(n, "Eltwise");
    op->SetInput("x1", *a).SetInput("x2", *b);
    // Constant ones are enough here, since accepts turned down any other coefficient; the list has
    // one entry for each of the two operands.
    op->SetAttr("coeff", ge::AttrValue::CreateFrom(std::vector<float>{1.0f, 1.0f}));
    op->SetAttr("weight", ge::AttrValue::CreateFrom(std::vector<ge::TensorPtr>{}));
    // Only types 0 to 2 arrive here, and they are passed on as the NPU's mode unchanged.
    op->SetAttr("mode", ge::AttrValue::CreateFrom(type));
    mNpuBackend->registerOutputOps(mOp, {op}, outputs);
    return NO_ERROR;
  }
};

class HiAiDepthToSpaceConverter : public HiAiOpConverter {
 public:
  HiAiDepthToSpaceConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&)
      : HiAiOpConverter(backend, op) {}
  // The NPU form keeps the default depth-column-row order: the other order
  // stays on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                      const ModelOp* op) {
    const DepthSpaceParams* p = op->paramsAsDepthSpaceParams();
    // The null test must come before the reads of block size and mode. onResize then reads the
    // block size with no test of its own.
    return hasName(op) && p != nullptr && p->blockSize() > 0 && p->mode() == 0 && inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    const std::string n = opName();
    auto d2s = std::make_shared<ge::Operator>(n, "DepthToSpace", 3);
    auto before = std::make_shared<ge::Operator>(n + "_before", "Permute");
    auto after = std::make_shared<ge::Operator>(n + "_after", "Permute");
    OperatorPtr producer = mNpuBackend->findProducerOp(mOp, 0);
    if (!producer) return NOT_SUPPORTED;
    before->SetInput("x", *producer);
    // Moves channels last, as data_format "NHWC" below requires. With block size 2, {1, 12, 4, 5}
    // becomes {1, 4, 5, 12}, and DepthToSpace makes {1, 8, 10, 3} of it.
    before->SetAttr("order", ge::AttrValue::CreateFrom(ints({0, 2, 3, 1})));
    before->SetAttr("NCHW_to_NHWC", ge::AttrValue::CreateFrom(int64_t(1)));
    d2s->SetInput("x", *before);
    d2s->SetAttr("block_size", ge::AttrValue::CreateFrom(int64_t(mOp->paramsAsDepthSpaceParams()->blockSize())));
    d2s->SetAttr("data_format", ge::AttrValue::CreateFrom(std::string("NHWC")));
    after->SetInput("x", *d2s);
    // The inverse of the first order: {1, 8, 10, 3} goes back to {1, 3, 8, 10}. Changing one order
    // without the other would hand later operators a tensor in the wrong layout.
    after->SetAttr("order", ge::AttrValue::CreateFrom(ints({0, 3, 1, 2})));
    after->SetAttr("NHWC_to_NCHW", ge::AttrValue::CreateFrom(int64_t(1)));
    mNpuBackend->registerOutputOps(mOp, {before, d2s, after}, outputs);
    return NO_ERROR;
  }
};

}  // namespace

// The classes sit in an unnamed namespace, so other source files can reach them only through these
// three functions.
void registerHiAiPoolingConverter() { registerConverterFor<HiAiPoolingConverter>({OpType_Pooling}); }
void registerHiAiEltwiseConverter() { registerConverterFor<HiAiEltwiseConverter>({OpType_Eltwise}); }
void registerHiAiDepthToSpaceConverter() { registerConverterFor<HiAiDepthToSpaceConverter>({OpType_DepthToSpace}); }

}  // namespace hnq
