// An ONNX Constant becomes an Initializer operand that later nodes find by
// name; it adds no operation.
#include "log.h"
#include "operator_common.h"
#include "operators.h"

namespace QIV {

NNAPIOperator_Constant::NNAPIOperator_Constant(const TmpNode& node, QIVModel& model) {
    // The value is taken from the first attribute alone, which must hold a tensor.
    if (!node.onnx_node || node.onnx_node->attribute_size() == 0 ||
        !node.onnx_node->attribute(0).has_t() || node.outputs.empty()) {
        QIV_LOGE("Constant %s: no tensor value", node.name.c_str());
        mark_incomplete();
        return;
    }
    const onnx::TensorProto& value = node.onnx_node->attribute(0).t();
    std::vector<int32_t> dims;
    for (int64_t d : value.dims()) dims.push_back(int32_t(uint32_t(uint64_t(d))));
    const int32_t type = value.data_type();
    // ONNX numbers UINT8 to INT64 as 2 to 7, so an INT64 constant is stored as Int32, while FLOAT
    // (1) and DOUBLE (11) take FP32.
    const QIV_DTYPE target = type >= onnx::TensorProto::UINT8 && type <= onnx::TensorProto::INT64
                                 ? Int32
                                 : FP32;
    const QuantParams q;
    value_ = std::make_shared<NNAPITensor>(TensorRole::Initializer, node.outputs[0],
                                           NNAPIShape::vector(dims), target, &value, &q);
    // A failed conversion shows up as null data. Returning before add_tensor keeps the unusable
    // value out of the model, so later nodes cannot find it by name.
    if (!value_->get_data()) {
        QIV_LOGE("Constant %s: value of ONNX type %d cannot be converted", node.name.c_str(), type);
        mark_incomplete();
        return;
    }
    model.add_tensor(value_);
}

}  // namespace QIV
