// The operator classes the model build can construct, by node kind, in the
// order it tries them.
#include "operators.h"

namespace QIV {
namespace {

template <typename Op>
std::shared_ptr<NNAPIOperator> make(const TmpNode& node, QIVModel& model, const char*) {
    return std::make_shared<Op>(node, model);
}

template <typename Op>
std::shared_ptr<NNAPIOperator> make_fused(const TmpNode& node, QIVModel& model,
                                          const char* fused_output_name) {
    return std::make_shared<Op>(node, model, fused_output_name);
}

bool conv2d_supported(const TmpNode& node, const QIVModel&) {
    return NNAPIOperator_Conv2d::is_supported(node);
}

}  // namespace

const std::vector<OperatorEntry>& operator_table() {
    static const std::vector<OperatorEntry> table = {
        {NodeKind_Conv, conv2d_supported, make_fused<NNAPIOperator_Conv2d>, true},
        {NodeKind_Add, nullptr, make_fused<NNAPIOperator_Add>, true},
        {NodeKind_Relu, nullptr, make<NNAPIOperator_ReLU>, false},
    };
    return table;
}

}  // namespace QIV
