/*
 * Gives an operator with one input an output of the same shape, at construction and again on a
 * shape update; a missing input or output name marks it incomplete before any operand index is
 * recorded.
 */
#include "operators.h"
#include "operator_common.h"

namespace QIV {

NNAPIOperator_ReLU::NNAPIOperator_ReLU(const TmpNode& node, QIVModel& model) {
    input_ = node.inputs.empty() ? nullptr : model.find_tensor(node.inputs[0]);
    if (!input_ || node.outputs.empty()) {
        mark_incomplete();
        return;
    }
    const QIV_DTYPE d = model.compute_dtype();
    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, node.outputs[0],
                                            input_->get_shape(), d, nullptr, 0);
    if (is_quantized(d)) quantise_from_map(model, *output_, node.outputs[0]);
    inputs.push_back(model.get_tensor_index(input_));
    outputs.push_back(model.add_tensor(output_));
}

void NNAPIOperator_ReLU::update_output_shape(QIVModel&) {
    // An incomplete construction leaves output_ null, so this does nothing.
    if (input_ && output_) output_->set_shape(input_->get_shape());
}

}  // namespace QIV
