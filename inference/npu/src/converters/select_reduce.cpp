// Reduction as "ReduceSum", "ReduceMean", "ReduceMax" or "ReduceAll"; ArgMax as
// "ArgMaxExt2"; GatherV2 as "Gather" with a constant table or constant
// indices; TopKV2 as "TopK" with a constant k.
#include <algorithm>
#include <array>
#include <cstring>

#include "converter_common.h"

namespace hnq {
namespace {

using Ints = std::vector<int64_t>;

// Channel-first input and output of at most four dimensions.
bool channelFirstUpTo4D(const Tensor* in, const Tensor* out) {
  return channelFirst(in) && channelFirst(out) && in->dimensionCount >= 1 && in->dimensionCount <= 4 &&
         out->dimensionCount <= 4;
}

// The NPU axis of engine axis a of a tensor of rank 1 to 4: row 2 (rank - 1)
// for a channel-first tensor, the next row for a channels-last one.
using AxisMap = std::array<std::array<int32_t, 4>, 8>;
constexpr AxisMap kReductionAxisMap = {{
    {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 1, 0, 0},
    {0, 1, 2, 0}, {2, 3, 1, 0}, {0, 1, 2, 3}, {0, 2, 3, 1},
}};

class HiAiReductionConverter : public HiAiOpConverter {
 public:
  HiAiReductionConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op), mAxes(axesOf(op, inputs, mAxisMap)) {}

  // The engine axes, from the op's list, or else from the int32 values of a
  // second input (as many as its first extent); wrapped, each at most once,
  // within the tensor. Empty when there are none or one is out of range.
  static std::vector<int32_t> engineAxes(const ModelOp* op, const std::vector<Tensor*>& inputs) {
    const ReductionParams* p = op->paramsAsReductionParams();
    if (p == nullptr || inputs.empty()) return {};
    std::vector<int32_t> axes;
    if (p->dims() != nullptr) {
      axes.assign(p->dims()->begin(), p->dims()->end());
    } else if (inputs.size() == 2 && constantInts(inputs[1]) && inputs[1]->dimensionCount >= 1 &&
               inputs[1]->extent(0) <= inputs[1]->elementCount()) {
      const int32_t* v = inputs[1]->data<int32_t>();
      axes.assign(v, v + inputs[1]->extent(0));
    }
    const int32_t r = inputs[0]->dimensionCount;
    std::vector<int32_t> out;
    for (int32_t a : axes) {
      const int32_t w = a < 0 ? a + r : a;
      if (w < 0 || w >= r || std::find(out.begin(), out.end(), w) != out.end()) return {};
      out.push_back(w);
    }
    return out;
  }
  // The NPU axes of the engine axes, by the input's rank and layout.
  static Ints axesOf(const ModelOp* op, const std::vector<Tensor*>& inputs, const AxisMap& map) {
    const std::vector<int32_t> axes = engineAxes(op, inputs);
    Ints out;
    if (axes.empty()) return out;
    const Tensor* x = inputs[0];
    // Packed channel blocks are channel-first on the NPU too.
    const int row = 2 * (x->dimensionCount - 1) + (channelFirst(x) ? 0 : 1);
    for (int32_t a : axes) out.push_back(map[row][a]);
    return out;
  }
  static const char* npuType(int code) {
    switch (code) {
      case 0: return "ReduceSum";
      case 3: return "ReduceMean";
      case 4: return "ReduceMax";
      case 7: return "ReduceAll";
      default: return nullptr;
    }
  }
  // The dimensions the reduction keeps stay in the NPU's order of the input
  // (the reduced ones as ones, or dropped); the engine's output must hold its
  // values in that order.
  static bool keptInOrder(const Tensor* in, const Tensor* out, const std::vector<int32_t>& axes) {
    if (channelFirst(in) && channelFirst(out)) return true;
    return npuValueOrder(in, std::vector<int>(axes.begin(), axes.end())) == npuValueOrder(out);
  }
  // Sum, mean, maximum and the logical all of a channel-first or
  // channels-last tensor of one to four dimensions; other operations are
  // named and stay on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    const ReductionParams* p = op->paramsAsReductionParams();
    if (!hasName(op) || p == nullptr || inputs.empty() || outputs.empty()) return false;
    if (npuType(p->operation()) == nullptr) {
      NPU_LOGE("npu reducton not support type : %d \n", int(p->operation()));
      return false;
    }
    const Tensor* x = inputs[0];
    const DataFormat f = getTensorDescription(x)->format;
    if (x->dimensionCount < 1 || x->dimensionCount > 4 || outputs[0]->dimensionCount > 4 ||
        !(channelFirst(x) || f == DataFormat_NHWC))
      return false;
    const std::vector<int32_t> axes = engineAxes(op, inputs);
    return !axes.empty() && keptInOrder(x, outputs[0], axes) &&
           inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    const std::string n = opName();
    const ReductionParams* params = mOp->paramsAsReductionParams();
    std::vector<int32_t> axes(mAxes.begin(), mAxes.end());
    for (size_t i = 0; i < axes.size(); ++i) NPU_LOGI("i = %d, newAxis[i] = %ld\n", int(i), long(axes[i]));
    mConstAxis = std::make_shared<ge::Operator>(n + "_axis", "Const");
    auto value = std::make_shared<ge::Tensor>(ge::TensorDesc(ge::Shape({int64_t(axes.size())}), ge::FORMAT_ND, ge::DT_INT32));
    value->SetData(reinterpret_cast<const uint8_t*>(axes.data()), axes.size() * 4);
    mConstAxis->SetAttr("value", ge::AttrValue::CreateFrom(value));
    const int code = params->operation();
    const auto keep = ge::AttrValue::CreateFrom(params->keepDims());
    auto reduce = std::make_shared<ge::Operator>(n, npuType(code));
    reduce->SetInput("x", *p);
    if (code == 7) {
      reduce->SetAttr("axes", ge::AttrValue::CreateFrom(mAxes)).SetAttr("keep_dims", keep);
      mNpuBackend->registerOutputOps(mOp, {reduce}, outputs);
      return NO_ERROR;
    }
    reduce->SetInput("axes", *mConstAxis).SetAttr("keep_dims", keep);
    if (code == 3 && !params->keepDims())
      // The mean's reduced dimensions leave the NPU tensor: back to four.
      mNpuBackend->registerOutputOps(mOp, {reduce, reshapeToOutput(n + "reshape1", *reduce, outputs[0])}, outputs);
    else
      mNpuBackend->registerOutputOps(mOp, {reduce}, outputs);
    return NO_ERROR;
  }

 private:
  // Each converter's copy of the axis table; declared first, as the axes are
  // converted with it at construction.
  AxisMap mAxisMap = kReductionAxisMap;
  Ints mAxes;
  OperatorPtr mConstAxis;
};

class HiAiArgMaxConverter : public HiAiOpConverter {
 public:
  HiAiArgMaxConverter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>&) : HiAiOpConverter(backend, op) {}
  static int32_t axisOf(const ModelOp* op, const Tensor* in) {
    const int32_t a = op->paramsAsArgMaxParams()->axis();
    return a < 0 ? a + in->dimensionCount : a;
  }
  // The index of the largest value along one axis of a planar tensor; the
  // top-k, value-output and threshold forms stay on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    const ArgMaxParams* p = op->paramsAsArgMaxParams();
    if (!hasName(op) || p == nullptr || p->topK() > 1 || p->outMaxVal() != 0 || p->x10() != 0 || inputs.empty() ||
        outputs.empty())
      return false;
    const Tensor* in = inputs[0];
    if (getTensorDescription(in)->format != DataFormat_NCHW || !channelFirstUpTo4D(in, outputs[0])) return false;
    const int32_t a = axisOf(op, in);
    return a >= 0 && a < in->dimensionCount && inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->findProducerOp(mOp, 0);
    if (!p) return NOT_SUPPORTED;
    const std::string n = opName();
    const int32_t axis = axisOf(mOp, inputs[0]);
    mConstAxis = makeConstOperator(n + "_w_const", {1}, &axis, 4, ge::DT_INT32, false);
    auto argMax = std::make_shared<ge::Operator>(n, "ArgMaxExt2", 3);
    argMax->SetInput("x", *p).SetInput("axis", *mConstAxis);
    mNpuBackend->registerOutputOps(mOp, {argMax, reshapeToOutput(n + "_reshape", *argMax, outputs[0])}, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstAxis;
};

class HiAiGatherV2Converter : public HiAiOpConverter {
 public:
  HiAiGatherV2Converter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op) {
    // The axis and the one constant among table and indices are read here:
    // the constants' host memory need not outlive the factory's call.
    mAxis = axisOf(inputs);
    mConstSide = constantSide(inputs);
    if (inputs.size() < 2 || inputs.size() > 3 || mAxis < 0) {
      valid_ = false;
      return;
    }
    const int k = mConstSide;
    if (k < 0) return;
    const Tensor* t = inputs[size_t(k)];
    if (t->host == nullptr || t->type.bits != 32) {
      valid_ = false;
      return;
    }
    // A 4-D constant is {batch, channels, height, width}, declared float as
    // a table is; another rank keeps its own extents, and integer indices
    // keep their type.
    Ints shape;
    for (int d = 0; d < t->dimensionCount; ++d) shape.push_back(t->extent(d));
    if (t->dimensionCount == 4 && t->dimensionOrder() == DIMENSION_NHWC) shape = {shape[0], shape[3], shape[1], shape[2]};
    mConstData = makeConstOperator(opName() + "_w_const", shape, t->host, size_t(t->elementCount()) * 4,
                                   t->type == kInt32 ? ge::DT_INT32 : ge::DT_FLOAT);
  }
  // 0 or 1: the input that is the op's single constant among its first two;
  // -1 when both or neither are.
  static int constantSide(const std::vector<Tensor*>& inputs) {
    if (inputs.size() < 2 || isConstant(inputs[0]) == isConstant(inputs[1])) return -1;
    return isConstant(inputs[0]) ? 0 : 1;
  }
  // -1 for a third input that holds no int32 axis.
  static int32_t axisOf(const std::vector<Tensor*>& inputs) {
    if (inputs.size() != 3) return 0;
    if (!constantInts(inputs[2]) || inputs[2]->elementCount() < 1) return -1;
    const int32_t a = inputs[2]->data<int32_t>()[0];
    return a < 0 ? a + inputs[0]->dimensionCount : a;
  }
  // Rows of a channel-first table, along an axis the NPU numbers as the
  // engine does: a computed table picked by constant int32 indices of one
  // dimension (which keep the table's rank, and so its NPU shape), or a
  // constant float table picked by computed indices.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    if (!hasName(op) || (inputs.size() != 2 && inputs.size() != 3) || outputs.empty()) return false;
    const Tensor* x = inputs[0];
    const Tensor* idx = inputs[1];
    if (!channelFirstUpTo4D(x, outputs[0])) return false;
    if (inputs.size() == 3 && (!constantInts(inputs[2]) || inputs[2]->elementCount() != 1)) return false;
    const int32_t a = axisOf(inputs);
    if (a < 0 || a >= x->dimensionCount) return false;
    switch (constantSide(inputs)) {
      case 0:
        // The NPU's indices have four dimensions: the result is reshaped to
        // the output's NPU shape, which keeps its element order only for
        // channel-first indices.
        return x->host != nullptr && x->type == kFloat32 && channelFirst(idx) && idx->type == kInt32 &&
               inputHasProducer(backend, op, inputs, 1);
      case 1:
        if (outputs[0]->dimensionCount != x->dimensionCount) return false;
        if (!constantInts(idx) || idx->dimensionCount != 1 || idx->elementCount() < 1) return false;
        for (int k = 0; k < idx->elementCount(); ++k)
          if (idx->data<int32_t>()[k] < 0 || idx->data<int32_t>()[k] >= x->extent(a)) return false;
        return inputHasProducer(backend, op, inputs, 0);
      default:
        return false;
    }
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!valid_) return NOT_SUPPORTED;
    mNpuBackend->mapGraphInput(inputs, mOp);
    const int k = mConstSide;
    OperatorPtr data = k == 0 ? mConstData : mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    OperatorPtr indices = k == 1 ? mConstData : mNpuBackend->producerOfTensor(inputIndex(mOp, 1));
    if (!data || !indices) return NOT_SUPPORTED;
    const std::string n = opName();
    auto gather = std::make_shared<ge::Operator>(n, "Gather");
    gather->SetInput("params", *data).SetInput("indices", *indices).SetAttr("axis", ge::AttrValue::CreateFrom(int64_t(mAxis)));
    if (k == 0)
      // The table's dimensions around the NPU's four of the indices.
      mNpuBackend->registerOutputOps(mOp, {gather, reshapeToOutput(n + "_reshape", *gather, outputs[0])}, outputs);
    else
      mNpuBackend->registerOutputOps(mOp, {gather}, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstData;
  int32_t mAxis = 0;
  int mConstSide = -1;
};

class HiAiTopKV2Converter : public HiAiOpConverter {
 public:
  HiAiTopKV2Converter(Backend* backend, const ModelOp* op, const std::vector<Tensor*>& inputs)
      : HiAiOpConverter(backend, op) {
    valid_ = readK(inputs);
  }
  // k's four bytes from input 1's host memory, when it has them.
  bool readK(const std::vector<Tensor*>& inputs) {
    if (inputs.size() < 2 || inputs[1]->host == nullptr || inputs[1]->type.bits != 32 || inputs[1]->elementCount() < 1)
      return false;
    std::memcpy(mK, inputs[1]->host, 4);
    return true;
  }
  // The largest k along the last dimension of a 4-D channel-first tensor
  // (the NPU's last dimension too), k a constant within that dimension. A
  // computed k is not written yet when the graph is built, so it would be
  // frozen into the model as whatever its memory held; such a k, one out of
  // range, and the smallest k, which the NPU's operator does not select,
  // stay on the CPU.
  static bool accepts(Backend* backend, const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs,
                      const ModelOp* op) {
    const TopKV2Params* p = op->paramsAsTopKV2Params();
    if (!hasName(op) || (p != nullptr && !p->largest()) || inputs.size() != 2 || outputs.size() != 2 ||
        op->outputIndexes() == nullptr || op->outputIndexes()->size() != 2)
      return false;
    const Tensor* x = inputs[0];
    if (x->dimensionCount != 4 || !channelFirst(x) || !channelFirst(outputs[0]) || !channelFirst(outputs[1]))
      return false;
    if (!constantInts(inputs[1]) || inputs[1]->elementCount() != 1) return false;
    const int32_t k = inputs[1]->data<int32_t>()[0];
    return k >= 1 && k <= x->extent(3) && inputHasProducer(backend, op, inputs, 0);
  }
  ErrorCode onResize(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    if (!valid_) return NOT_SUPPORTED;
    mNpuBackend->mapGraphInput(inputs, mOp);
    OperatorPtr p = mNpuBackend->producerOfTensor(inputIndex(mOp, 0));
    if (!p) return NOT_SUPPORTED;
    // k as input 1 holds it now; the one read before when it holds none.
    readK(inputs);
    const std::string n = opName();
    // k's four bytes as they are, under the float32 type of the toolkit's
    // other constants.
    mConstK = makeConstOperator(n + "_w_const", {1, 1, 1, 1}, mK, 4);
    auto topK = std::make_shared<ge::Operator>(n, "TopK");
    topK->SetInput("x", *p).SetInput("k", *mConstK);
    registerSelectedOutputs(mNpuBackend, mOp, n, topK, outputs);
    return NO_ERROR;
  }

 private:
  OperatorPtr mConstK;
  uint8_t mK[4] = {};
};

}  // namespace

void registerHiAiReductionConverter() { registerConverterFor<HiAiReductionConverter>({OpType_Reduction}); }
void registerHiAiArgMaxConverter() { registerConverterFor<HiAiArgMaxConverter>({OpType_ArgMax}); }
void registerHiAiGatherV2Converter() { registerConverterFor<HiAiGatherV2Converter>({OpType_GatherV2}); }
void registerHiAiTopKV2Converter() { registerConverterFor<HiAiTopKV2Converter>({OpType_TopKV2}); }

}  // namespace hnq
