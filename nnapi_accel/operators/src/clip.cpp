// RELU6 or RELU1 for an ONNX Clip whose bounds are exactly one of them.
#include <cmath>
#include <cstring>
#include <optional>

#include "log.h"
#include "operator_common.h"
#include "operators.h"

namespace QIV {
namespace {

// Bound k (1 minimum, 2 maximum) of a Clip: a registered single-precision
// tensor (a Constant's output), a float initializer of the node, or, for the
// older form of Clip, the "min" / "max" attribute. None when the bound is
// absent or cannot be read.
std::optional<float> clip_bound(const TmpNode& node, const QIVModel& model, size_t k) {
    if (node.inputs.size() > k && !node.inputs[k].empty()) {
        const std::string& name = node.inputs[k];
        if (const auto t = model.find_tensor(name)) {
            if (t->get_dtype() != FP32 || !t->get_data() || t->data_length() < 4) return {};
            float v;
            std::memcpy(&v, t->get_data(), 4);
            return v;
        }
        if (node.initializers.count(name) && node.get_initializer_dtype(name) == FP32 &&
            node.get_bias_bytes(name) >= 4) {
            float v;
            std::memcpy(&v, node.get_bias_data(name), 4);
            return v;
        }
        return {};
    }
    if (node.onnx_node && node.inputs.size() <= 1) {
        const AttributeReader attrs(node.onnx_node);
        const char* attr = k == 1 ? "min" : "max";
        if (attrs.has(attr)) return attrs.get_float(attr, 0.0f);
    }
    return {};
}

// NNAPI's RELU6 clamps to [0, 6] and RELU1 to [-1, 1].
int32_t clip_operation(float minimum, float maximum) {
    if (minimum == 0.0f && maximum == 6.0f) return ANEURALNETWORKS_RELU6;
    if (minimum == -1.0f && maximum == 1.0f) return ANEURALNETWORKS_RELU1;
    return -1;
}

}  // namespace

bool NNAPIOperator_Clip::is_supported(const TmpNode& node, const QIVModel& model) {
    if (!node.onnx_node || node.inputs.empty() || node.outputs.empty()) return false;
    const std::optional<float> minimum = clip_bound(node, model, 1);
    const std::optional<float> maximum = clip_bound(node, model, 2);
    if (!minimum || !maximum) {
        QIV_LOGE("Clip %s: bounds are not constant", node.name.c_str());
        return false;
    }
    if (clip_operation(*minimum, *maximum) < 0) {
        QIV_LOGE("Clip %s: bounds [%g, %g] match no NNAPI activation", node.name.c_str(),
                 double(*minimum), double(*maximum));
        return false;
    }
    return true;
}

NNAPIOperator_Clip::NNAPIOperator_Clip(const TmpNode& node, QIVModel& model) {
    const std::optional<float> minimum = clip_bound(node, model, 1);
    const std::optional<float> maximum = clip_bound(node, model, 2);
    op_code_ = minimum && maximum ? clip_operation(*minimum, *maximum) : -1;
    input_ = node.inputs.empty() ? nullptr : model.find_tensor(node.inputs[0]);
    if (op_code_ < 0 || !input_ || node.outputs.empty()) {
        QIV_LOGE("Fail to determine OP type of `CLIP`.");
        op_code_ = ANEURALNETWORKS_RELU6;
        mark_incomplete();
        return;
    }
    const QIV_DTYPE d = model.compute_dtype();
    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, node.outputs[0],
                                            input_->get_shape(), d, nullptr, 0);
    if (is_quantized(d)) {
        output_->set_zero_point(input_->get_zero_point());
        output_->set_scales({input_->get_scales().empty() ? 0.0f : input_->get_scale(0)});
    }
    inputs.push_back(model.get_tensor_index(input_));
    outputs.push_back(model.add_tensor(output_));
}

void NNAPIOperator_Clip::update_output_shape(QIVModel&) {
    if (input_ && output_) output_->set_shape(input_->get_shape());
}

}  // namespace QIV
