#include "operators.h"
#include "operator_common.h"

namespace QIV {

namespace {
int64_t g_add_operand_number = 0;
}

NNAPIOperator_Add::NNAPIOperator_Add(const TmpNode& node, QIVModel& model,
                                     const char* fused_output_name) {
    if (node.inputs.size() < 2 || node.outputs.empty()) {
        mark_incomplete();
        return;
    }
    const QIV_DTYPE d = model.compute_dtype();
    const std::string out_name = fused_output_name ? fused_output_name : node.outputs[0];
    auto operand = [&](const std::string& name) -> std::shared_ptr<NNAPITensor> {
        if (auto t = model.find_tensor(name)) return t;
        const auto it = node.initializers.find(name);
        if (it == node.initializers.end()) return nullptr;  // neither registered nor constant
        std::vector<int32_t> dims;
        for (int64_t dim : it->second->dims()) dims.push_back(int32_t(uint32_t(uint64_t(dim))));
        auto t = std::make_shared<NNAPITensor>(
            TensorRole::Initializer, name, NNAPIShape::vector(dims),
            node.get_initializer_dtype(name), d, node.get_bias_data(name), nullptr,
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
    fuse_ = int32_scalar("NNAPIOperator_Add::fuse_" + std::to_string(g_add_operand_number++),
                         fused_output_name ? ANEURALNETWORKS_FUSED_RELU : ANEURALNETWORKS_FUSED_NONE);
    model.add_tensor(fuse_);
    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, out_name, a_->get_shape(), d,
                                            nullptr, 0);
    if (is_quantized(d)) quantise_from_map(model, *output_, out_name);
    inputs = {model.get_tensor_index(a_), model.get_tensor_index(b_), model.get_tensor_index(fuse_)};
    outputs.push_back(model.add_tensor(output_));
}

void NNAPIOperator_Add::update_output_shape(QIVModel&) {
    if (a_ && output_) output_->set_shape(a_->get_shape());
}

}  // namespace QIV
