// GROUPED_CONV_2D for a convolution with more than one group that is not
// depthwise.
#include "conv_support.h"
#include "hnq_tables.h"
#include "log.h"
#include "operator_common.h"
#include "operators.h"

namespace QIV {
namespace {

OperandNamer g_groupedNames("NNAPIOperator_Conv2dGrouped");

}  // namespace

bool NNAPIOperator_Conv2dGrouped::is_supported(const TmpNode& node) {
    if (node.onnx_node) {
        int32_t outputs, inputs;
        if (!onnx_weight_dims(node, &outputs, &inputs)) return false;
        // One input channel per group is depthwise, which is asked first; a
        // group count equal to the channels per group is still grouped.
        const int32_t g = AttributeReader(node.onnx_node).get_int("group", 1);
        return g > 1 && inputs != 1;
    }
    if (node.engine_op) {
        const hnq_vt::Table* c = hnq_vt::conv_common(node.engine_op);
        if (!c) return false;
        // inputCount may be the channels of one group or of all groups, so
        // it does not tell a depthwise op from a grouped one here; the filter
        // size does, when the weight is made.
        return c->GetField<int32_t>(hnq_vt::kCommonGroup, 1) > 1;
    }
    return false;
}

bool NNAPIOperator_Conv2dGrouped::make_weight(const TmpNode& node, QIVModel& model,
                                              const std::string& name, QIV_DTYPE weight_type,
                                              int32_t group) {
    if ((weight_ = model.find_tensor(name))) return true;
    const void* data = weight_data(node, name);
    if (!data) return false;
    std::vector<int32_t> ws = node.get_weight_shape();  // {out, kh, kw, in per group}
    const QIV_DTYPE source = node.get_initializer_dtype(name);
    const size_t es = dtype_size(source);
    size_t want = 0;
    if (ws.size() != 4 || source == QIV_DTYPE_NONE || es == 0 || !filter_bytes(ws, es, &want)) {
        QIV_LOGE("Weight %s: unsupported element type or shape", name.c_str());
        return false;
    }
    const size_t bytes = node.get_weight_bytes(name);
    // The engine's inputCount holds either the channels of one group or all
    // input channels; the weight's size tells which.
    if (node.engine_op && want > bytes && group > 0 && ws[3] % group == 0) {
        ws[3] /= group;
        if (!filter_bytes(ws, es, &want)) want = SIZE_MAX;
    }
    const size_t out = size_t(ws[0]), kh = size_t(ws[1]), kw = size_t(ws[2]), in = size_t(ws[3]);
    if (want > bytes) {
        QIV_LOGE("Weight %s holds fewer values than its shape", name.c_str());
        return false;
    }
    const std::vector<uint8_t> reordered =
        filter_to_nhwc(static_cast<const uint8_t*>(data), es, out, kh, kw, in);
    return add_weight(model, name, ws, source, weight_type, reordered);
}

NNAPIOperator_Conv2dGrouped::NNAPIOperator_Conv2dGrouped(const TmpNode& node, QIVModel& model,
                                                         const char* fused_output_name)
    : NNAPIConvOperator(g_groupedNames) {
    std::string weight_name;
    ConvGeometry geo;
    if (!read_node(node, model, &weight_name, &geo)) return;
    // The operation has no dilation operands.
    if (geo.dilations[0] != 1 || geo.dilations[1] != 1) {
        QIV_LOGE("Grouped convolution %s: dilation %dx%d is not supported", node.name.c_str(),
                 geo.dilations[0], geo.dilations[1]);
        mark_incomplete();
        return;
    }
    if (model.capability.channel_folding >= 2) {
        QIV_LOGE("Grouped convolution %s: channel folding is not supported", node.name.c_str());
        mark_incomplete();
        return;
    }
    const QIV_DTYPE d = model.compute_dtype();
    if (!make_weight(node, model, weight_name, weight_dtype(model, true), geo.group)) {
        mark_incomplete();
        return;
    }
    const int32_t out = weight_->get_shape().to_dims(false)[0];
    if (out % geo.group != 0) {
        QIV_LOGE("Grouped convolution %s: %d outputs in %d groups", node.name.c_str(), out,
                 geo.group);
        mark_incomplete();
        return;
    }
    if (!add_bias(node, model, out, d)) return;
    add_window(node, model, geo, &n_groups_, "n_groups_", geo.group, fused_output_name,
               Tail::kLayoutOnly);
    add_output(node, model, fused_output_name);
}

void NNAPIOperator_Conv2dGrouped::update_output_shape(QIVModel&) { set_output_shape(nullptr); }

}  // namespace QIV
