// DEPTHWISE_CONV_2D with explicit padding for a depthwise convolution node.
#include <cstring>

#include "conv_support.h"
#include "hnq_tables.h"
#include "log.h"
#include "operator_common.h"
#include "operators.h"
#include "sdk_level.h"

namespace QIV {
namespace {

OperandNamer g_depthwiseNames("NNAPIOperator_Conv2dDepthwise");

}  // namespace

bool NNAPIOperator_Conv2dDepthwise::is_supported(const TmpNode& node) {
    if (node.onnx_node) {
        if (node.inputs.size() < 2) return false;
        const auto it = node.initializers.find(node.inputs[1]);
        if (it == node.initializers.end() || it->second->dims_size() < 2) return false;
        const int32_t d0 = int32_t(uint32_t(uint64_t(it->second->dims(0))));
        const int32_t d1 = int32_t(uint32_t(uint64_t(it->second->dims(1))));
        const int32_t g = AttributeReader(node.onnx_node).get_int("group", 1);
        return d1 == 1 && (g > 1 || d0 == 1);
    }
    if (node.engine_op) return node.op_type == "ConvolutionDepthwise";
    return false;
}

bool NNAPIOperator_Conv2dDepthwise::make_weight(const TmpNode& node, QIVModel& model,
                                                const std::string& name, QIV_DTYPE weight_type) {
    if ((weight_ = model.find_tensor(name))) return true;
    const void* data = node.get_weight_data(name);
    if (!data) {
        QIV_LOGE("Cannot fetch weight ptr");
        return false;
    }
    const std::vector<int32_t> ws = node.get_weight_shape();
    if (ws.size() != 4) {
        QIV_LOGE("cannot get weight shape");
        return false;
    }
    const QIV_DTYPE source = node.get_initializer_dtype(name);
    const size_t es = dtype_size(source);
    const size_t out = size_t(ws[0]), kh = size_t(ws[1]), kw = size_t(ws[2]);
    if (source == QIV_DTYPE_NONE || es == 0 || out * kh * kw == 0 ||
        out * kh * kw * es > node.get_weight_bytes(name)) {
        QIV_LOGE("Weight %s: unsupported element type or too few values", name.c_str());
        return false;
    }
    // [out][kh][kw] becomes [kh][kw][out].
    const auto* src = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> reordered(out * kh * kw * es);
    for (size_t o = 0; o < out; ++o)
        for (size_t y = 0; y < kh; ++y)
            for (size_t x = 0; x < kw; ++x)
                std::memcpy(&reordered[((y * kw + x) * out + o) * es],
                            src + ((o * kh + y) * kw + x) * es, es);
    const QuantParams q;
    weight_ = std::make_shared<NNAPITensor>(
        TensorRole::Initializer, name, NNAPIShape::vector({1, ws[1], ws[2], ws[0]}), source,
        weight_type, reordered.data(), &q, reordered.size());
    if (!weight_->get_data()) return false;
    model.add_tensor(weight_);
    return true;
}

// Every folded channel group reuses the unfolded filters. A weight shared with
// an earlier depthwise convolution was folded by it and is left alone.
bool NNAPIOperator_Conv2dDepthwise::space_to_depth_weight(int32_t f, int32_t out) {
    const std::vector<int32_t> d = weight_->get_shape().to_dims(false);
    if (d.size() != 4) return false;
    if (d[3] == f * out) return true;
    if (d[3] != out) return false;
    const size_t es = dtype_size(weight_->get_dtype());
    const size_t kh = size_t(d[1]), kw = size_t(d[2]), o = size_t(out), fo = size_t(f) * o;
    if (es == 0 || weight_->data_length() < kh * kw * o * es) return false;
    std::vector<uint8_t> folded(kh * kw * fo * es);
    for (size_t p = 0; p < kh * kw; ++p)
        for (size_t c = 0; c < fo; ++c)
            std::memcpy(&folded[(p * fo + c) * es], weight_->get_data() + (p * o + c % o) * es, es);
    weight_->set_shape(NNAPIShape::vector({1, d[1], d[2], int32_t(fo)}));
    weight_->set_data(folded.data(), folded.size());
    return true;
}

NNAPIOperator_Conv2dDepthwise::NNAPIOperator_Conv2dDepthwise(const TmpNode& node,
                                                             QIVModel& model,
                                                             const char* fused_output_name) {
    std::string weight_name;
    if (node.engine_op) {
        weight_name = node.name + ".weight";
    } else if (node.onnx_node && node.inputs.size() >= 2) {
        weight_name = node.inputs[1];
    } else {
        QIV_LOGE("Missing Layer Information");
        mark_incomplete();
        return;
    }
    ConvGeometry geo;
    input_ = node.inputs.empty() ? nullptr : model.find_tensor(node.inputs[0]);
    if (!input_ || node.outputs.empty() || !read_conv_geometry(node, &geo)) {
        if (!input_) QIV_LOGE("Convolution %s: input not produced", node.name.c_str());
        mark_incomplete();
        return;
    }
    const QIV_DTYPE d = model.compute_dtype();
    const bool quantised = d == QUInt8PerTensor;
    if (!make_weight(node, model, weight_name, quantised ? QUInt8PerTensor : d)) {
        mark_incomplete();
        return;
    }
    const int32_t f = model.capability.channel_folding;
    const std::vector<int32_t> wd = weight_->get_shape().to_dims(false);
    // A weight folded by an earlier operator holds f groups of `out` channels.
    const int32_t out = f >= 2 && !node.get_weight_shape().empty() &&
                                wd.back() == f * node.get_weight_shape()[0]
                            ? node.get_weight_shape()[0]
                            : wd.back();
    const std::string bias_name =
        node.has_bias() ? (node.engine_op ? node.name + ".bias" : node.inputs[2]) : std::string();
    if (!(bias_ = node.has_bias() ? model.find_tensor(bias_name) : nullptr)) {
        BiasRequest r;
        r.from_node = node.has_bias();
        r.name = r.from_node ? bias_name : g_depthwiseNames.next("bias_");
        r.out = out;
        r.type = quantised ? QInt32 : d;
        r.input_scale = input_->get_scales().empty() ? 0.0f : input_->get_scale(0);
        r.weight = weight_.get();
        if (!(bias_ = make_bias(node, r, model))) {
            mark_incomplete();
            return;
        }
        model.add_tensor(bias_);
    }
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
    const int32_t multiplier = implicit_group ? (in_c > 0 ? folded_out / in_c : 0)
                                              : (geo.group == 0 ? 0 : out / geo.group);
    if (multiplier < 1 || in_c * multiplier != folded_out) {
        QIV_LOGE("Depthwise convolution %s: %d input channels with %d outputs and group %d",
                 node.name.c_str(), in_c, out, geo.group);
        mark_incomplete();
        return;
    }

    auto scalar = [&](std::shared_ptr<NNAPITensor>& slot, const char* member, int32_t value) {
        slot = int32_scalar(g_depthwiseNames.next(member), value);
        model.add_tensor(slot);
    };
    scalar(pad_top_, "pad_top_", geo.pads[0]);
    scalar(pad_left_, "pad_left_", geo.pads[1]);
    scalar(pad_bottom_, "pad_bottom_", geo.pads[2]);
    scalar(pad_right_, "pad_right_", geo.pads[3]);
    scalar(stride_h_, "stride_h_", geo.strides[0]);
    scalar(stride_w_, "stride_w_", geo.strides[1]);
    scalar(depth_multiplier_, "depth_multiplier_", multiplier);
    scalar(fuse_, "fuse_", fused_activation(geo, fused_output_name));
    const bool level29 = sdk_level() >= 29;
    if (level29) {
        use_nchw_ = bool_scalar(g_depthwiseNames.next("use_nchw_"), !model.use_nhwc());
        model.add_tensor(use_nchw_);
        scalar(dilation_h_, "dilation_h_", geo.dilations[0]);
        scalar(dilation_w_, "dilation_w_", geo.dilations[1]);
    }
    for (const auto& t : {input_, weight_, bias_, pad_left_, pad_right_, pad_top_, pad_bottom_,
                          stride_w_, stride_h_, depth_multiplier_, fuse_}) {
        inputs.push_back(model.get_tensor_index(t));
    }
    if (level29) {
        for (const auto& t : {use_nchw_, dilation_w_, dilation_h_}) {
            inputs.push_back(model.get_tensor_index(t));
        }
    } else if (geo.dilations[0] != 1 || geo.dilations[1] != 1) {
        QIV_LOGE("Convolution %s: dilation needs platform level 29", node.name.c_str());
        mark_incomplete();
    }
    const std::string out_name = fused_output_name ? fused_output_name : node.outputs[0];
    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, out_name, input_->get_shape(),
                                            input_->get_dtype(), nullptr, 0);
    update_output_shape(model);
    if (output_->is_quantized()) quantise_from_map(model, *output_, out_name, 0.0001f);
    outputs.push_back(model.add_tensor(output_));
}

void NNAPIOperator_Conv2dDepthwise::update_output_shape(QIVModel&) {
    if (!output_ || !input_ || !weight_) return;
    const std::vector<int32_t> w = weight_->get_shape().to_dims(false);
    if (w.size() != 4) return;
    output_->set_shape(explicit_pad_output_shape(
        input_->get_shape(), input_->get_shape().c * scalar_value(depth_multiplier_, 1),
        {scalar_value(pad_top_, 0), scalar_value(pad_left_, 0), scalar_value(pad_bottom_, 0),
         scalar_value(pad_right_, 0)},
        {scalar_value(stride_h_, 1), scalar_value(stride_w_, 1)},
        {scalar_value(dilation_h_, 1), scalar_value(dilation_w_, 1)}, w[1], w[2]));
}

}  // namespace QIV
