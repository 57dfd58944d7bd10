// RESHAPE with a constant target shape; a -1 entry is worked out here so the
// output has a concrete shape.
#include <cstring>

#include "log.h"
#include "operator_common.h"
#include "operators.h"

namespace QIV {
namespace {

// Multiplies in int64_t, since the product of several 32-bit extents can exceed 32 bits. A fixed
// rank outside 1 to 4 counts as one element, as does an empty dims vector.
int64_t input_elements(const NNAPIShape& s) {
    if (s.use_vector) {
        int64_t e = 1;
        for (int32_t d : s.dims) e *= d;
        return e;
    }
    switch (s.rank) {
        case 1: return s.w;
        case 2: return int64_t(s.h) * s.w;
        case 3: return int64_t(s.c) * s.h * s.w;
        case 4: return int64_t(s.n) * s.c * s.h * s.w;
        default: return 1;
    }
}

// Whether the elements of a fixed rank-4 NHWC activation are in the NCHW
// order the ONNX target shape refers to: only when one of the two groups
// (channels, or the plane) is a single element.
bool same_order_as_nchw(const NNAPIShape& s, bool nhwc) {
    if (!nhwc || s.use_vector || s.rank != 4) return true;
    // With c = 2, h = 1, w = 2, NHWC stores both channels of the first column before the second
    // column, while NCHW stores channel 0 whole; flattening would then mix them up.
    return s.c == 1 || int64_t(s.h) * s.w == 1;
}

}  // namespace

NNAPIOperator_Reshape::NNAPIOperator_Reshape(const TmpNode& node, QIVModel& model) {
    if (node.inputs.size() < 2 || node.outputs.empty()) {
        QIV_LOGE("Reshape %s: needs data and shape", node.name.c_str());
        mark_incomplete();
        return;
    }
    input_ = model.find_tensor(node.inputs[0]);
    shape_ = model.find_tensor(node.inputs[1]);
    if (!shape_ && node.initializers.count(node.inputs[1])) {
        // A shape given as an initializer of the node.
        const onnx::TensorProto* proto = node.initializers.at(node.inputs[1]);
        std::vector<int32_t> dims;
        // Keeps the low 32 bits, so a 64-bit -1 is still -1 and target_dims() can recognise it.
        for (int64_t d : proto->dims()) dims.push_back(int32_t(uint32_t(uint64_t(d))));
        const QuantParams q;
        shape_ = std::make_shared<NNAPITensor>(TensorRole::Initializer, node.inputs[1],
                                               NNAPIShape::vector(dims), Int32, proto, &q);
        if (shape_->get_data()) model.add_tensor(shape_);
    }
    // target_dims() copies four bytes per entry straight from this tensor, so it must be
    // one-dimensional, hold 32-bit integers and have data for its full length.
    if (!input_ || !shape_ || !shape_->get_data() ||
        (shape_->get_dtype() != Int32 && shape_->get_dtype() != Int32_TENSOR) ||
        shape_->get_shape().to_dims(false).size() != 1 ||
        shape_->data_length() < size_t(shape_->get_shape().to_dims(false)[0]) * 4) {
        QIV_LOGE("Reshape %s: data or a constant integer shape is missing", node.name.c_str());
        mark_incomplete();
        return;
    }
    if (!same_order_as_nchw(input_->get_shape(), model.capability.use_nhwc)) {
        QIV_LOGE("Reshape %s: NHWC activations cannot be reshaped in NCHW order",
                 node.name.c_str());
        mark_incomplete();
        return;
    }
    shape_->set_dtype(Int32_TENSOR);
    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, node.outputs[0],
                                            NNAPIShape::vector(target_dims()),
                                            model.compute_dtype(), nullptr, 0);
    // Reshaping changes no stored value, so the output must keep the input's scale and zero point
    // for the same bytes to mean the same numbers.
    if (output_->is_quantized()) {
        output_->set_zero_point(input_->get_zero_point());
        output_->set_scales(input_->get_scales());
    }
    inputs = {model.get_tensor_index(input_), model.get_tensor_index(shape_)};
    outputs.push_back(model.add_tensor(output_));
}

// Reads the shape constant and replaces a -1 with the input's element count divided by the product
// of the other entries. It depends on the current input shape, so the constructor and
// update_output_shape() both call it.
std::vector<int32_t> NNAPIOperator_Reshape::target_dims() const {
    const std::vector<int32_t> d = shape_->get_shape().to_dims(false);
    const size_t k = d.empty() || d[0] < 0 ? 0 : size_t(d[0]);
    std::vector<int32_t> dims(k);
    if (k > 0 && shape_->data_length() >= k * 4) std::memcpy(dims.data(), shape_->get_data(), k * 4);
    // k is one past the last index and stands for "no -1 found", in which case the entries are
    // returned as they are.
    size_t inferred = k;
    int64_t product = 1;
    for (size_t i = 0; i < k; ++i) {
        if (dims[i] == -1) inferred = i;
    }
    if (inferred == k) return dims;
    for (size_t i = 0; i < k; ++i) {
        if (i != inferred) product *= dims[i];
    }
    // For {1, -1, 2} and 16 input elements this is 16 / 2 = 8. A literal 0 among the other entries
    // makes the product 0, and the entry becomes 0 instead of dividing by zero.
    dims[inferred] = product == 0 ? 0 : int32_t(input_elements(input_->get_shape()) / product);
    return dims;
}

void NNAPIOperator_Reshape::update_output_shape(QIVModel& model) {
    if (!input_ || !shape_ || !output_) return;
    if (!same_order_as_nchw(input_->get_shape(), model.capability.use_nhwc)) {
        QIV_LOGE("Reshape: NHWC activations cannot be reshaped in NCHW order");
    }
    // Worked out again from the constant, so a -1 entry follows the resized input.
    output_->set_shape(NNAPIShape::vector(target_dims()));
}

}  // namespace QIV
