// CONV_2D with explicit padding for an ungrouped convolution node.
#include <cstring>

#include "conv_support.h"
#include "hnq_tables.h"
#include "log.h"
#include "operator_common.h"
#include "operators.h"

namespace QIV {
namespace {

OperandNamer g_conv2dNames("NNAPIOperator_Conv2d");

}  // namespace

// Accepts a single group only; a node that does not state its group counts as 1. For engine
// operations the type must also be "Convolution" and the common parameter table must be present.
bool NNAPIOperator_Conv2d::is_supported(const TmpNode& node) {
    if (node.onnx_node) return AttributeReader(node.onnx_node).get_int("group", 1) == 1;
    if (node.engine_op) {
        if (node.op_type != "Convolution") return false;
        const hnq_vt::Table* common = hnq_vt::conv_common(node.engine_op);
        if (!common) return false;
        return common->GetField<int32_t>(hnq_vt::kCommonGroup, 1) == 1;
    }
    return false;
}

// Puts the weight into weight_, in {out, kh, kw, in} order. Every check on type, extents and
// length comes before the reordering, which reads the full extent of the source.
bool NNAPIOperator_Conv2d::make_weight(const TmpNode& node, QIVModel& model,
                                       const std::string& name, QIV_DTYPE weight_type) {
    // A weight shared by several nodes is converted once. The registered tensor is reused as it
    // stands, possibly already folded.
    if ((weight_ = model.find_tensor(name))) return true;
    const std::vector<int32_t> ws = node.get_weight_shape();  // {out, kh, kw, in}
    const void* data = weight_data(node, name);
    if (!data) return false;
    const QIV_DTYPE source = node.get_initializer_dtype(name);
    const size_t es = dtype_size(source);
    if (source == QIV_DTYPE_NONE || es == 0) {
        QIV_LOGE("Weight %s has an unsupported element type", name.c_str());
        return false;
    }
    size_t bytes = 0;
    // The rank test must come first, because the code below indexes four extents. filter_bytes
    // supplies the byte count that is compared with the stored length next.
    if (ws.size() != 4 || !filter_bytes(ws, es, &bytes)) {
        QIV_LOGE("Weight %s: dimensions %s are not positive or too large", name.c_str(),
                 dims_text(ws).c_str());
        return false;
    }
    if (bytes > node.get_weight_bytes(name)) {
        QIV_LOGE("Weight %s holds fewer values than its shape", name.c_str());
        return false;
    }
    const size_t out = size_t(ws[0]), kh = size_t(ws[1]), kw = size_t(ws[2]), in = size_t(ws[3]);
    const std::vector<uint8_t> reordered =
        filter_to_nhwc(static_cast<const uint8_t*>(data), es, out, kh, kw, in);
    return add_weight(model, name, ws, source, weight_type, reordered);
}

// Block-diagonal fold: folded output group g reads only input group g, with
// the unfolded kernel; everything else holds the zero point. A weight shared
// with an earlier convolution was folded by it and is left alone.
bool NNAPIOperator_Conv2d::space_to_depth_weight(int32_t f, const std::vector<int32_t>& unfolded) {
    const std::vector<int32_t> d = weight_->get_shape().to_dims(false);
    if (d.size() != 4) return false;
    const size_t out = size_t(unfolded[0]), kh = size_t(unfolded[1]), kw = size_t(unfolded[2]),
                 in = size_t(unfolded[3]);
    // Already folded: with f = 2 and an unfolded {8, 3, 3, 4}, the tensor is {16, 3, 3, 8}.
    // Folding again would multiply the extents twice.
    if (d[0] == f * unfolded[0] && d[3] == f * unfolded[3]) return true;
    if (d != unfolded) return false;
    const QIV_DTYPE type = weight_->get_dtype();
    const size_t es = dtype_size(type);
    // The copy loop below reads out * kh * kw * in elements, so a shorter buffer is refused before
    // anything is changed.
    if (type == QIV_DTYPE_NONE || es == 0 || weight_->data_length() < out * kh * kw * in * es) {
        return false;
    }
    // One element holding the zero point, encoded in the weight's own type; it becomes the filler
    // for the off-diagonal blocks.
    std::vector<uint8_t> zero(es, 0);
    const int32_t zp = weight_->get_zero_point();
    if (type == FP32) {
        const float v = float(zp);
        std::memcpy(zero.data(), &v, 4);
    } else if (type == FP64) {
        const double v = zp;
        std::memcpy(zero.data(), &v, 8);
    } else if (type == FP16) {
        // A one-element temporary tensor does the Int32 to FP16 conversion, and its two bytes are
        // then copied out.
        NNAPITensor h(TensorRole::Initializer, "", NNAPIShape::vector({1}), Int32, FP16, &zp,
                      nullptr, 4);
        if (h.get_data()) std::memcpy(zero.data(), h.get_data(), 2);
    } else {
        const int64_t v = zp;
        std::memcpy(zero.data(), &v, es);  // low bytes (little-endian)
    }
    const size_t fo = size_t(f) * out, fi = size_t(f) * in;
    std::vector<uint8_t> folded(fo * kh * kw * fi * es);
    // Fill everything first, so that the loop below needs to write only the diagonal blocks.
    for (size_t k = 0; k < fo * kh * kw * fi; ++k) std::memcpy(&folded[k * es], zero.data(), es);
    for (size_t o = 0; o < fo; ++o)
        for (size_t y = 0; y < kh; ++y)
            for (size_t x = 0; x < kw; ++x)
                for (size_t i = 0; i < fi; ++i) {
                    // With f = 2, out = 8 and in = 4, output 9 belongs to group 1 and so takes
                    // inputs 4 to 7 only. It copies them from unfolded output 1, inputs 0 to 3.
                    if (o / out != i / in) continue;
                    std::memcpy(&folded[(((o * kh + y) * kw + x) * fi + i) * es],
                                weight_->get_data() +
                                    ((((o % out) * kh + y) * kw + x) * in + i % in) * es,
                                es);
                }
    if (type == QInt8PerChannel) {
        // Per-channel scales follow the output axis, so the list is repeated f times: {a, b}
        // becomes {a, b, a, b} for f = 2. Fewer scales than unfolded outputs cannot be repeated
        // this way.
        if (weight_->get_scales().size() < out) return false;
        std::vector<float> scales;
        for (size_t k = 0; k < fo; ++k) scales.push_back(weight_->get_scales()[k % out]);
        weight_->set_scales(scales);
    } else if (type == QInt32) {
        QIV_LOGE("Fail to do `SpaceToDepth` for weight type:%d", int(type));
    }
    // Shape and data change together, and only after the copy loop has finished reading the old
    // buffer.
    weight_->set_shape(NNAPIShape::vector({int32_t(fo), int32_t(kh), int32_t(kw), int32_t(fi)}));
    weight_->set_data(folded.data(), folded.size());
    return true;
}

// The order matters: the bias needs the input and weight, folding needs both weight and bias, and
// the output shape is computed from the window operands. A failing step leaves the operator marked
// incomplete and ends construction. ws keeps the unfolded shape, which weight_ may no longer have.
NNAPIOperator_Conv2d::NNAPIOperator_Conv2d(const TmpNode& node, QIVModel& model,
                                           const char* fused_output_name)
    : NNAPIConvOperator(g_conv2dNames) {
    std::string weight_name;
    ConvGeometry geo;
    const std::vector<int32_t> ws = node.get_weight_shape();
    if (!read_node(node, model, &weight_name, &geo)) return;
    if (ws.size() != 4) {
        mark_incomplete();
        return;
    }
    const QIV_DTYPE d = model.compute_dtype();
    const QIV_DTYPE weight_type = weight_dtype(model, ws[3] != 1);
    if (!make_weight(node, model, weight_name, weight_type)) {
        mark_incomplete();
        return;
    }
    // Read from the tensor rather than from ws, since a shared weight may already carry the folded
    // output count.
    const int32_t out = weight_->get_shape().to_dims(false)[0];
    if (!add_bias(node, model, out, d,
                  weight_type == QUInt8PerTensor ? "Cannot fetch bias ptr" : nullptr)) {
        // No mark here, because add_bias has already marked the operator incomplete.
        return;
    }
    const int32_t f = model.capability.channel_folding;
    // Below 2 there is nothing to fold. Otherwise the weight goes first, and the bias is folded
    // only if that succeeded.
    if (f >= 2 && (!space_to_depth_weight(f, ws) || !fold_bias(*bias_, ws[0], f))) {
        QIV_LOGE("Convolution %s: weight or bias cannot be folded", node.name.c_str());
        mark_incomplete();
        return;
    }
    add_window(node, model, geo, nullptr, nullptr, 0, fused_output_name, Tail::kLevel29);
    add_output(node, model, fused_output_name);
}

// The null argument means there is no depth multiplier, so the output channels come from the
// weight's first extent.
void NNAPIOperator_Conv2d::update_output_shape(QIVModel&) { set_output_shape(nullptr); }

}  // namespace QIV
