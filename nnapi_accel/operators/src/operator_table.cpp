// The operator classes the model build can construct, by node kind, in the
// order it tries them.
#include "operators.h"

namespace QIV {
namespace {

// The unnamed third parameter drops the fused output name, so operators whose constructors take
// only the node and the model share one function signature with make_fused.
template <typename Op>
std::shared_ptr<NNAPIOperator> make(const TmpNode& node, QIVModel& model, const char*) {
    return std::make_shared<Op>(node, model);
}

// Passes the fused output name on to the constructor. The rows using this helper are the ones
// whose last field is true.
template <typename Op>
std::shared_ptr<NNAPIOperator> make_fused(const TmpNode& node, QIVModel& model,
                                          const char* fused_output_name) {
    return std::make_shared<Op>(node, model, fused_output_name);
}

// Adapts a one-argument is_supported to the table's two-argument check. Clip needs no adapter
// because its own check already takes the model.
template <typename Op>
bool supported(const TmpNode& node, const QIVModel&) {
    return Op::is_supported(node);
}

}  // namespace

const std::vector<OperatorEntry>& operator_table() {
    // Built once, on the first call. Row order matters for Conv: the grouped check accepts an
    // engine op with group > 1 without ruling out depthwise, so the depthwise row must come before
    // it.
    static const std::vector<OperatorEntry> table = {
        {NodeKind_Conv, supported<NNAPIOperator_Conv2dDepthwise>,
         make_fused<NNAPIOperator_Conv2dDepthwise>, true},
        {NodeKind_Conv, supported<NNAPIOperator_Conv2dGrouped>,
         make_fused<NNAPIOperator_Conv2dGrouped>, true},
        {NodeKind_Conv, supported<NNAPIOperator_Conv2d>, make_fused<NNAPIOperator_Conv2d>, true},
        {NodeKind_Add, nullptr, make_fused<NNAPIOperator_Add>, true},
        {NodeKind_Relu, nullptr, make<NNAPIOperator_ReLU>, false},
        {NodeKind_Clip, NNAPIOperator_Clip::is_supported, make<NNAPIOperator_Clip>, false},
        {NodeKind_Gemm, nullptr, make<NNAPIOperator_GEMM>, false},
        {NodeKind_Constant, nullptr, make<NNAPIOperator_Constant>, false},
        {NodeKind_Reshape, nullptr, make<NNAPIOperator_Reshape>, false},
        {NodeKind_GlobalAveragePool, nullptr, make<NNAPIOperator_GlobalAveragePool>, false},
        {NodeKind_MaxPool, nullptr, make<NNAPIOperator_MaxPool>, false},
        {NodeKind_PRelu, nullptr, make<NNAPIOperator_PReLU>, false},
    };
    return table;
}

}  // namespace QIV
