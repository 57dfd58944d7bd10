// ADD with a fused activation, for ONNX Add and the engine's BinaryOp add.
#include <hnq_model/schema.h>

#include "log.h"
#include "operator_common.h"
#include "operators.h"

namespace QIV {
namespace {

OperandNamer g_addNames("NNAPIOperator_Add");

// The engine's BinaryOp carries its operation; only addition (code 0, also
// the value of an absent field) is an ADD.
constexpr int32_t kBinaryAdd = 0;

int32_t engine_binary_operation(const TmpNode& node) {
    const auto* op = reinterpret_cast<const hnq::ModelOp*>(node.engine_op);
    const hnq::BinaryOpParams* params = op->paramsAsBinaryOpParams();
    return params ? params->opType() : kBinaryAdd;
}

// The operand of the larger element count: the broadcast result's shape.
const std::shared_ptr<NNAPITensor>& larger(const std::shared_ptr<NNAPITensor>& a,
                                           const std::shared_ptr<NNAPITensor>& b) {
    return b->get_shape().element_count() > a->get_shape().element_count() ? b : a;
}

}  // namespace

NNAPIOperator_Add::NNAPIOperator_Add(const TmpNode& node, QIVModel& model,
                                     const char* fused_output_name) {
    if (node.inputs.size() < 2 || node.outputs.empty()) {
        QIV_LOGE("Add %s: needs two inputs", node.name.c_str());
        mark_incomplete();
        return;
    }
    if (node.engine_op) {
        const int32_t operation = engine_binary_operation(node);
        if (operation != kBinaryAdd) {
            QIV_LOGE("BinaryOp %s: operation %d is not supported", node.name.c_str(), operation);
            mark_incomplete();
            return;
        }
    }
    const QIV_DTYPE d = model.compute_dtype();
    const std::string out_name = fused_output_name ? fused_output_name : node.outputs[0];
    auto operand = [&](const std::string& name) -> std::shared_ptr<NNAPITensor> {
        if (auto t = model.find_tensor(name)) return t;
        const auto it = node.onnx_node ? node.initializers.find(name) : node.initializers.end();
        if (it == node.initializers.end()) {
            QIV_LOGE("Add %s: input %s is neither produced nor constant", node.name.c_str(),
                     name.c_str());
            return nullptr;
        }
        std::vector<int32_t> dims;
        for (int64_t dim : it->second->dims()) dims.push_back(int32_t(uint32_t(uint64_t(dim))));
        // Constants of rank 4 are NCHW in ONNX; they can be broadcast against
        // the model's NHWC activations only when they are one channel vector.
        if (dims.size() == 4 && model.capability.use_nhwc) {
            if (dims[2] != 1 || dims[3] != 1) {
                QIV_LOGE("Add %s: constant %s is not a per-channel vector", node.name.c_str(),
                         name.c_str());
                return nullptr;
            }
            dims = {dims[0], 1, 1, dims[1]};  // same element order
        }
        const QuantParams q;
        auto t = std::make_shared<NNAPITensor>(
            TensorRole::Initializer, name, NNAPIShape::vector(dims),
            node.get_initializer_dtype(name), d, node.get_bias_data(name), &q,
            node.get_bias_bytes(name));
        if (!t->get_data()) return nullptr;
        model.add_tensor(t);
        return t;
    };
    a_ = operand(node.inputs[0]);
    b_ = operand(node.inputs[1]);
    if (!a_ || !b_) {
        mark_incomplete();
        return;
    }
    fuse_ = int32_scalar(g_addNames.next("fuse_"),
                         fused_output_name ? ANEURALNETWORKS_FUSED_RELU : ANEURALNETWORKS_FUSED_NONE);
    model.add_tensor(fuse_);
    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, out_name,
                                            larger(a_, b_)->get_shape(), d, nullptr, 0);
    if (is_quantized(d)) quantise_from_map(model, *output_, out_name);
    inputs = {model.get_tensor_index(a_), model.get_tensor_index(b_), model.get_tensor_index(fuse_)};
    outputs.push_back(model.add_tensor(output_));
}

void NNAPIOperator_Add::update_output_shape(QIVModel&) {
    if (a_ && b_ && output_) output_->set_shape(larger(a_, b_)->get_shape());
}

}  // namespace QIV
