// CONV_2D with explicit padding for an ungrouped convolution node.
#include <cstring>

#include "conv_support.h"
#include "hnq_tables.h"
#include "log.h"
#include "operator_common.h"
#include "operators.h"
#include "sdk_level.h"

namespace QIV {
namespace {

OperandNamer g_conv2dNames("NNAPIOperator_Conv2d");

}  // namespace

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

bool NNAPIOperator_Conv2d::make_weight(const TmpNode& node, QIVModel& model,
                                       const std::string& name, QIV_DTYPE weight_type) {
    if ((weight_ = model.find_tensor(name))) return true;
    const std::vector<int32_t> ws = node.get_weight_shape();  // {out, kh, kw, in}
    const void* data = node.get_weight_data(name);
    if (!data) {
        QIV_LOGE("Cannot fetch weight ptr");
        return false;
    }
    const QIV_DTYPE source = node.get_initializer_dtype(name);
    const size_t es = dtype_size(source);
    if (source == QIV_DTYPE_NONE || es == 0) {
        QIV_LOGE("Weight %s has an unsupported element type", name.c_str());
        return false;
    }
    const size_t out = size_t(ws[0]), kh = size_t(ws[1]), kw = size_t(ws[2]), in = size_t(ws[3]);
    const size_t count = out * kh * kw * in;
    if (count == 0 || count * es > node.get_weight_bytes(name)) {
        QIV_LOGE("Weight %s holds fewer values than its shape", name.c_str());
        return false;
    }
    const std::vector<uint8_t> reordered =
        filter_to_nhwc(static_cast<const uint8_t*>(data), es, out, kh, kw, in);
    const int32_t axis = 0;
    QuantParams q;
    if (weight_type == QInt8PerChannel) q.channel_axis = &axis;
    weight_ = std::make_shared<NNAPITensor>(TensorRole::Initializer, name, NNAPIShape::vector(ws),
                                            source, weight_type, reordered.data(), &q,
                                            reordered.size());
    if (!weight_->get_data()) return false;
    model.add_tensor(weight_);
    return true;
}

// Block-diagonal fold: folded output group g reads only input group g, with
// the unfolded kernel; everything else holds the zero point. A weight shared
// with an earlier convolution was folded by it and is left alone.
bool NNAPIOperator_Conv2d::space_to_depth_weight(int32_t f, const std::vector<int32_t>& unfolded) {
    const std::vector<int32_t> d = weight_->get_shape().to_dims(false);
    if (d.size() != 4) return false;
    const size_t out = size_t(unfolded[0]), kh = size_t(unfolded[1]), kw = size_t(unfolded[2]),
                 in = size_t(unfolded[3]);
    if (d[0] == f * unfolded[0] && d[3] == f * unfolded[3]) return true;
    if (d != unfolded) return false;
    const QIV_DTYPE type = weight_->get_dtype();
    const size_t es = dtype_size(type);
    if (type == QIV_DTYPE_NONE || es == 0 || weight_->data_length() < out * kh * kw * in * es) {
        return false;
    }
    std::vector<uint8_t> zero(es, 0);
    const int32_t zp = weight_->get_zero_point();
    if (type == FP32) {
        const float v = float(zp);
        std::memcpy(zero.data(), &v, 4);
    } else if (type == FP64) {
        const double v = zp;
        std::memcpy(zero.data(), &v, 8);
    } else if (type == FP16) {
        NNAPITensor h(TensorRole::Initializer, "", NNAPIShape::vector({1}), Int32, FP16, &zp,
                      nullptr, 4);
        if (h.get_data()) std::memcpy(zero.data(), h.get_data(), 2);
    } else {
        const int64_t v = zp;
        std::memcpy(zero.data(), &v, es);  // low bytes (little-endian)
    }
    const size_t fo = size_t(f) * out, fi = size_t(f) * in;
    std::vector<uint8_t> folded(fo * kh * kw * fi * es);
    for (size_t k = 0; k < fo * kh * kw * fi; ++k) std::memcpy(&folded[k * es], zero.data(), es);
    for (size_t o = 0; o < fo; ++o)
        for (size_t y = 0; y < kh; ++y)
            for (size_t x = 0; x < kw; ++x)
                for (size_t i = 0; i < fi; ++i) {
                    if (o / out != i / in) continue;
                    std::memcpy(&folded[(((o * kh + y) * kw + x) * fi + i) * es],
                                weight_->get_data() +
                                    ((((o % out) * kh + y) * kw + x) * in + i % in) * es,
                                es);
                }
    if (type == QInt8PerChannel) {
        if (weight_->get_scales().size() < out) return false;
        std::vector<float> scales;
        for (size_t k = 0; k < fo; ++k) scales.push_back(weight_->get_scales()[k % out]);
        weight_->set_scales(scales);
    } else if (type == QInt32) {
        QIV_LOGE("Fail to do `SpaceToDepth` for weight type:%d", int(type));
    }
    weight_->set_shape(NNAPIShape::vector({int32_t(fo), int32_t(kh), int32_t(kw), int32_t(fi)}));
    weight_->set_data(folded.data(), folded.size());
    return true;
}

NNAPIOperator_Conv2d::NNAPIOperator_Conv2d(const TmpNode& node, QIVModel& model,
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
    const std::vector<int32_t> ws = node.get_weight_shape();
    input_ = node.inputs.empty() ? nullptr : model.find_tensor(node.inputs[0]);
    if (!input_ || node.outputs.empty() || ws.size() != 4 || !read_conv_geometry(node, &geo)) {
        if (!input_) QIV_LOGE("Convolution %s: input not produced", node.name.c_str());
        mark_incomplete();
        return;
    }
    const QIV_DTYPE d = model.compute_dtype();
    const bool quantised = d == QUInt8PerTensor;
    const QIV_DTYPE weight_type =
        !quantised ? d
                   : (model.capability.per_channel_supported && ws[3] != 1 ? QInt8PerChannel
                                                                           : QUInt8PerTensor);
    if (!make_weight(node, model, weight_name, weight_type)) {
        mark_incomplete();
        return;
    }
    const int32_t out = weight_->get_shape().to_dims(false)[0];
    const std::string bias_name =
        node.has_bias() ? (node.engine_op ? node.name + ".bias" : node.inputs[2]) : std::string();
    if (!(bias_ = node.has_bias() ? model.find_tensor(bias_name) : nullptr)) {
        BiasRequest r;
        r.from_node = node.has_bias();
        r.name = r.from_node ? bias_name : g_conv2dNames.next("bias_");
        r.out = out;
        r.type = quantised ? QInt32 : d;
        r.input_scale = input_->get_scales().empty() ? 0.0f : input_->get_scale(0);
        r.weight = weight_.get();
        if (quantised && weight_type == QUInt8PerTensor) r.missing_data_message = "Cannot fetch bias ptr";
        if (!(bias_ = make_bias(node, r, model))) {
            mark_incomplete();
            return;
        }
        model.add_tensor(bias_);
    }
    const int32_t f = model.capability.channel_folding;
    if (f >= 2 && (!space_to_depth_weight(f, ws) || !fold_bias(*bias_, ws[0], f))) {
        QIV_LOGE("Convolution %s: weight or bias cannot be folded", node.name.c_str());
        mark_incomplete();
        return;
    }

    auto scalar = [&](std::shared_ptr<NNAPITensor>& slot, const char* member, int32_t value) {
        slot = int32_scalar(g_conv2dNames.next(member), value);
        model.add_tensor(slot);
    };
    scalar(pad_top_, "pad_top_", geo.pads[0]);
    scalar(pad_left_, "pad_left_", geo.pads[1]);
    scalar(pad_bottom_, "pad_bottom_", geo.pads[2]);
    scalar(pad_right_, "pad_right_", geo.pads[3]);
    scalar(stride_h_, "stride_h_", geo.strides[0]);
    scalar(stride_w_, "stride_w_", geo.strides[1]);
    scalar(fuse_, "fuse_", fused_activation(geo, fused_output_name));
    const bool level29 = sdk_level() >= 29;
    if (level29) {
        use_nchw_ = bool_scalar(g_conv2dNames.next("use_nchw_"), !model.use_nhwc());
        model.add_tensor(use_nchw_);
        scalar(dilation_h_, "dilation_h_", geo.dilations[0]);
        scalar(dilation_w_, "dilation_w_", geo.dilations[1]);
    }
    for (const auto& t : {input_, weight_, bias_, pad_left_, pad_right_, pad_top_, pad_bottom_,
                          stride_w_, stride_h_, fuse_}) {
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
    if (output_->is_quantized()) quantise_from_map(model, *output_, out_name);
    outputs.push_back(model.add_tensor(output_));
}

void NNAPIOperator_Conv2d::update_output_shape(QIVModel&) {
    if (!output_ || !input_ || !weight_) return;
    const std::vector<int32_t> w = weight_->get_shape().to_dims(false);
    if (w.size() != 4) return;
    output_->set_shape(explicit_pad_output_shape(
        input_->get_shape(), w[0],
        {scalar_value(pad_top_, 0), scalar_value(pad_left_, 0), scalar_value(pad_bottom_, 0),
         scalar_value(pad_right_, 0)},
        {scalar_value(stride_h_, 1), scalar_value(stride_w_, 1)},
        {scalar_value(dilation_h_, 1), scalar_value(dilation_w_, 1)}, w[1], w[2]));
}

}  // namespace QIV
