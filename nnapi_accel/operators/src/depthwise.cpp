// DEPTHWISE_CONV_2D with explicit padding for a depthwise convolution node.
#include <cstring>

#include "conv_support.h"
#include "hnq_tables.h"
#include "log.h"
#include "operator_common.h"
#include "operators.h"

namespace QIV {
namespace {

OperandNamer g_depthwiseNames("NNAPIOperator_Conv2dDepthwise");

}  // namespace

bool NNAPIOperator_Conv2dDepthwise::is_supported(const TmpNode& node) {
    if (node.onnx_node) {
        int32_t d0, d1;
        if (!onnx_weight_dims(node, &d0, &d1)) return false;
        const int32_t g = AttributeReader(node.onnx_node).get_int("group", 1);
        // One input channel per filter is not enough. A 32x1x3x3 weight with group 32 qualifies,
        // while 8x1x3x3 with group 1 spreads a single input over eight outputs and is left out,
        // unless there is just one output.
        return d1 == 1 && (g > 1 || d0 == 1);
    }
    if (node.engine_op) return node.op_type == "ConvolutionDepthwise";
    return false;
}

bool NNAPIOperator_Conv2dDepthwise::make_weight(const TmpNode& node, QIVModel& model,
                                                const std::string& name, QIV_DTYPE weight_type) {
    // A weight found by name is taken as it stands, possibly already folded, so the constructor
    // has to cope with both channel counts.
    if ((weight_ = model.find_tensor(name))) return true;
    const void* data = weight_data(node, name);
    if (!data) return false;
    const std::vector<int32_t> ws = node.get_weight_shape();
    if (ws.size() != 4) {
        QIV_LOGE("cannot get weight shape");
        return false;
    }
    const QIV_DTYPE source = node.get_initializer_dtype(name);
    const size_t es = dtype_size(source);
    size_t bytes = 0;
    if (source == QIV_DTYPE_NONE || es == 0) {
        QIV_LOGE("Weight %s has an unsupported element type", name.c_str());
        return false;
    }
    // The copy below reads out*kh*kw elements, so these three dimensions must be positive and
    // their byte count must not overflow. For {32, 3, 3} in FP32 that count is 1152.
    if (!filter_bytes({ws[0], ws[1], ws[2]}, es, &bytes)) {
        QIV_LOGE("Weight %s: dimensions %s are not positive or too large", name.c_str(),
                 dims_text(ws).c_str());
        return false;
    }
    // Without this check the reordering would read past the end of the initializer.
    if (bytes > node.get_weight_bytes(name)) {
        QIV_LOGE("Weight %s holds fewer values than its shape", name.c_str());
        return false;
    }
    const size_t out = size_t(ws[0]), kh = size_t(ws[1]), kw = size_t(ws[2]);
    // [out][kh][kw] becomes [kh][kw][out].
    const auto* src = static_cast<const uint8_t*>(data);
    // With 3x3 kernels and 4 outputs, the element at o 1, y 0, x 2 moves from index 11 to index (0
    // * 3 + 2) * 4 + 1 = 9.
    std::vector<uint8_t> reordered(out * kh * kw * es);
    for (size_t o = 0; o < out; ++o)
        for (size_t y = 0; y < kh; ++y)
            for (size_t x = 0; x < kw; ++x)
                std::memcpy(&reordered[((y * kw + x) * out + o) * es],
                            src + ((o * kh + y) * kw + x) * es, es);
    return add_weight(model, name, {1, ws[1], ws[2], ws[0]}, source, weight_type, reordered);
}

// Every folded channel group reuses the unfolded filters. A weight shared with
// an earlier depthwise convolution was folded by it and is left alone.
bool NNAPIOperator_Conv2dDepthwise::space_to_depth_weight(int32_t f, int32_t out) {
    const std::vector<int32_t> d = weight_->get_shape().to_dims(false);
    if (d.size() != 4) return false;
    // Must precede the next test, which would refuse an already folded weight because its channel
    // count is no longer out.
    if (d[3] == f * out) return true;
    if (d[3] != out) return false;
    const size_t es = dtype_size(weight_->get_dtype());
    const size_t kh = size_t(d[1]), kw = size_t(d[2]), o = size_t(out), fo = size_t(f) * o;
    if (es == 0 || weight_->data_length() < kh * kw * o * es) return false;
    // For out 3 and f 4 each kernel position grows from 3 to 12 values, and folded channel 7 takes
    // filter 7 % 3 = 1. The copy goes to a separate buffer because the old data is still being
    // read.
    std::vector<uint8_t> folded(kh * kw * fo * es);
    for (size_t p = 0; p < kh * kw; ++p)
        for (size_t c = 0; c < fo; ++c)
            std::memcpy(&folded[(p * fo + c) * es], weight_->get_data() + (p * o + c % o) * es, es);
    weight_->set_shape(NNAPIShape::vector({1, d[1], d[2], int32_t(fo)}));
    weight_->set_data(folded.data(), folded.size());
    return true;
}

// The steps depend on each other: the weight gives the output count, the bias is made with that
// count, and folding then widens both before the multiplier is worked out. A failed step returns
// at once, so no window or output operands are added after it.
NNAPIOperator_Conv2dDepthwise::NNAPIOperator_Conv2dDepthwise(const TmpNode& node,
                                                             QIVModel& model,
                                                             const char* fused_output_name)
    : NNAPIConvOperator(g_depthwiseNames) {
    std::string weight_name;
    ConvGeometry geo;
    if (!read_node(node, model, &weight_name, &geo)) return;
    const QIV_DTYPE d = model.compute_dtype();
    if (!make_weight(node, model, weight_name, weight_dtype(model, false))) {
        mark_incomplete();
        return;
    }
    const int32_t f = model.capability.channel_folding;
    // With f 4 and six filters, a reused weight may show 24 channels. Comparing with the node's
    // own shape recovers out as 6, so the bias is sized for the unfolded count.
    const std::vector<int32_t> wd = weight_->get_shape().to_dims(false);
    // A weight folded by an earlier operator holds f groups of `out` channels.
    const int32_t out = f >= 2 && !node.get_weight_shape().empty() &&
                                wd.back() == f * node.get_weight_shape()[0]
                            ? node.get_weight_shape()[0]
                            : wd.back();
    if (!add_bias(node, model, out, d)) return;
    // Weight and bias must be folded together, as the operation needs one bias value per output
    // channel.
    if (f >= 2 && (!space_to_depth_weight(f, out) || !fold_bias(*bias_, out, f))) {
        QIV_LOGE("Convolution %s: weight or bias cannot be folded", node.name.c_str());
        mark_incomplete();
        return;
    }
    // The filter must give every input channel its `multiplier` outputs.
    const int32_t in_c = channel_count(input_->get_shape());
    const int32_t folded_out = f >= 2 ? f * out : out;
    // An engine depthwise op without a group count is depthwise over all its
    // input channels.
    const hnq_vt::Table* common = node.engine_op ? hnq_vt::conv_common(node.engine_op) : nullptr;
    const bool implicit_group = common && !common->CheckField(hnq_vt::kCommonGroup);
    // With f 4, out 6 and group 3 the multiplier is 6 / 3 = 2, and the folded input must have 12
    // channels to match 24 outputs. Without a group count the same case gives 24 / 12 = 2.
    const int32_t multiplier = implicit_group ? (in_c > 0 ? folded_out / in_c : 0)
                                              : (geo.group == 0 ? 0 : out / geo.group);
    // Multiplying back catches what the integer division dropped: 7 outputs in 2 groups give
    // multiplier 3, which cannot account for all 7.
    if (multiplier < 1 || in_c * multiplier != folded_out) {
        QIV_LOGE("Depthwise convolution %s: %d input channels with %d outputs and group %d",
                 node.name.c_str(), in_c, out, geo.group);
        mark_incomplete();
        return;
    }
    add_window(node, model, geo, &depth_multiplier_, "depth_multiplier_", multiplier,
               fused_output_name, Tail::kLevel29);
    add_output(node, model, fused_output_name, 0.0001f);
}

void NNAPIOperator_Conv2dDepthwise::update_output_shape(QIVModel&) {
    // The geometry was local to the constructor, so a new shape must come from what the operator
    // kept, such as the multiplier operand.
    set_output_shape(&depth_multiplier_);
}

}  // namespace QIV
