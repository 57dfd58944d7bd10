// CONV_2D with explicit padding for an ungrouped convolution node.
#include <cmath>
#include <cstring>

#include "hnq_tables.h"
#include "log.h"
#include "operator_common.h"
#include "operators.h"
#include "sdk_level.h"

namespace QIV {
namespace {

int64_t g_conv2d_operand_number = 0;

std::string next_name(const char* member) {
    return std::string("NNAPIOperator_Conv2d::") + member + std::to_string(g_conv2d_operand_number++);
}

int32_t scalar_value(const std::shared_ptr<NNAPITensor>& t, int32_t fallback) {
    if (!t || !t->get_data() || t->data_length() < 4) return fallback;
    int32_t v;
    std::memcpy(&v, t->get_data(), 4);
    return v;
}

// One source element as a number (FP64 keeps double precision).
double element_as_double(QIV_DTYPE type, const uint8_t* p) {
    switch (type) {
        case FP32: { float v; std::memcpy(&v, p, 4); return v; }
        case FP64: { double v; std::memcpy(&v, p, 8); return v; }
        case Int32: case QInt32: case Int32_TENSOR: { int32_t v; std::memcpy(&v, p, 4); return float(v); }
        case Int64: { int64_t v; std::memcpy(&v, p, 8); return float(v); }
        case QUInt8PerTensor: return *p;
        case QInt8PerChannel: case BOOL: return int8_t(*p);
        case FP16: {
            NNAPITensor t(TensorRole::Initializer, "", NNAPIShape::vector({1}), FP16, FP32, p, nullptr, 2);
            float v = 0.0f;
            if (t.get_data()) std::memcpy(&v, t.get_data(), 4);
            return v;
        }
        default: return 0.0;
    }
}

int32_t trunc_to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return int32_t(v);
}

}  // namespace

bool NNAPIOperator_Conv2d::is_supported(const TmpNode& node) {
    if (node.onnx_node) return AttributeReader(node.onnx_node).get_int("group", 1) == 1;
    if (node.engine_op) {
        if (node.op_type != "Convolution") return false;
        const hnq_vt::Table* common = hnq_vt::conv_common(node.engine_op);
        if (!common) return false;
        return !common->CheckField(hnq_vt::kCommonGroup) ||
               common->GetField<int32_t>(hnq_vt::kCommonGroup, 1) == 1;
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
    if (source == QIV_DTYPE_NONE || ws[0] < 0 || ws[1] < 0 || ws[2] < 0 || ws[3] < 0) return false;
    const size_t out = size_t(ws[0]), kh = size_t(ws[1]), kw = size_t(ws[2]), in = size_t(ws[3]);
    const size_t count = out * kh * kw * in;
    if (count * es > node.get_weight_bytes(name)) {
        QIV_LOGE("Weight %s holds fewer values than its shape", name.c_str());
        return false;
    }
    std::vector<uint8_t> reordered(count * es);
    const auto* src = static_cast<const uint8_t*>(data);
    for (size_t o = 0; o < out; ++o)
        for (size_t y = 0; y < kh; ++y)
            for (size_t x = 0; x < kw; ++x)
                for (size_t i = 0; i < in; ++i) {
                    std::memcpy(&reordered[(((o * kh + y) * kw + x) * in + i) * es],
                                src + (((o * in + i) * kh + y) * kw + x) * es, es);
                }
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

bool NNAPIOperator_Conv2d::make_bias(const TmpNode& node, QIVModel& model, QIV_DTYPE bias_type) {
    const int32_t out = weight_->get_shape().to_dims(false).empty()
                            ? 0
                            : weight_->get_shape().to_dims(false)[0];
    const NNAPIShape shape = NNAPIShape::vector({out});
    const bool per_channel = weight_->get_dtype() == QInt8PerChannel;
    const float s_in = input_->get_scales().empty() ? 0.0f : input_->get_scale(0);
    const float s_w = weight_->get_scales().empty() ? 0.0f : weight_->get_scale(0);
    if (!node.has_bias()) {
        std::vector<uint8_t> zeros(size_t(out) * dtype_size(bias_type), 0);
        bias_ = std::make_shared<NNAPITensor>(TensorRole::Initializer, next_name("bias_"), shape,
                                              bias_type, zeros.data(), zeros.size());
        if (bias_type == QInt32) bias_->set_scales({per_channel ? 0.0f : s_in * s_w});
        model.add_tensor(bias_);
        return true;
    }
    const std::string name = node.engine_op ? node.name + ".bias"
                                            : node.onnx_node->input(2);
    if ((bias_ = model.find_tensor(name))) return true;
    const void* data = node.get_bias_data(name);
    const QIV_DTYPE source = node.get_initializer_dtype(name);
    if (!data) {
        QIV_LOGE(bias_type == QInt32 && !per_channel ? "Cannot fetch bias ptr" : "cannot fetch bias");
        return false;
    }
    const size_t es = dtype_size(source);
    if (source == QIV_DTYPE_NONE || size_t(out) * es > node.get_bias_bytes(name)) {
        QIV_LOGE("Bias %s holds fewer values than the convolution's outputs", name.c_str());
        return false;
    }
    const auto* src = static_cast<const uint8_t*>(data);
    if (bias_type == QInt32) {
        std::vector<int32_t> q(static_cast<size_t>(out));
        const float product = s_in * s_w;
        const double reciprocal = source == FP64 ? 1.0 / double(product) : double(1.0f / product);
        for (int32_t c = 0; c < out; ++c) {
            const double v = element_as_double(source, src + size_t(c) * es);
            if (per_channel) {
                q[size_t(c)] = trunc_to_i32(v / double(weight_->get_scale(c) * s_in));
            } else {
                q[size_t(c)] = trunc_to_i32(source == FP64 ? v * reciprocal
                                                           : double(float(v) * float(reciprocal)));
            }
        }
        bias_ = std::make_shared<NNAPITensor>(TensorRole::Initializer, name, shape, QInt32, q.data(),
                                              q.size() * 4);
        bias_->set_scales({per_channel ? 0.0f : product});
    } else {
        bias_ = std::make_shared<NNAPITensor>(TensorRole::Initializer, name, shape, source,
                                              bias_type, data, nullptr, size_t(out) * es);
        if (!bias_->get_data()) return false;
    }
    model.add_tensor(bias_);
    return true;
}

void NNAPIOperator_Conv2d::fold_channels(int32_t f) {
    const std::vector<int32_t> d = weight_->get_shape().to_dims(false);
    const size_t out = size_t(d[0]), kh = size_t(d[1]), kw = size_t(d[2]), in = size_t(d[3]);
    const QIV_DTYPE type = weight_->get_dtype();
    const size_t es = dtype_size(type);
    const size_t n = out * kh * kw * in;
    if (weight_->data_length() >= n * es && type != QIV_DTYPE_NONE) {
        // Fill with the zero point in the weight's own element type.
        const int32_t zero_point = weight_->get_zero_point();
        NNAPITensor fill(TensorRole::Initializer, "", NNAPIShape::vector({1}), Int32, type,
                         &zero_point, nullptr, 4);
        std::vector<uint8_t> zero(es, 0);
        if (fill.get_data() && type != QUInt8PerTensor && type != QInt8PerChannel) {
            std::memcpy(zero.data(), fill.get_data(), es);
        } else if (es == 4) {
            std::memcpy(zero.data(), &zero_point, 4);  // QInt32
        } else {
            zero[0] = uint8_t(zero_point);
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
                                    weight_->get_data() + (((o % out) * kh + y) * kw * in + x * in + i % in) * es,
                                    es);
                    }
        weight_->set_shape(NNAPIShape::vector({int32_t(fo), int32_t(kh), int32_t(kw), int32_t(fi)}));
        weight_->set_data(folded.data(), folded.size());
        if (type == QInt8PerChannel) {
            std::vector<float> scales;
            for (size_t k = 0; k < fo; ++k) scales.push_back(weight_->get_scales()[k % out]);
            weight_->set_scales(scales);
        } else if (type == QInt32) {
            QIV_LOGE("Fail to do `SpaceToDepth` for weight type:%d", int(type));
        }
    }
    const size_t s = bias_->byte_size();
    if (bias_->data_length() >= s) {
        std::vector<uint8_t> repeated(size_t(f) * s);
        for (int32_t g = 0; g < f; ++g) std::memcpy(&repeated[size_t(g) * s], bias_->get_data(), s);
        bias_->set_shape(NNAPIShape::vector({int32_t(size_t(f) * out)}));
        bias_->set_data(repeated.data(), repeated.size());
    }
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
    const std::vector<int32_t> ws = node.get_weight_shape();
    const QIV_DTYPE d = model.compute_dtype();
    const bool quantised = d == QUInt8PerTensor;
    const QIV_DTYPE weight_type =
        !quantised ? d
                   : (model.capability.per_channel_supported && ws.size() == 4 && ws[3] != 1
                          ? QInt8PerChannel
                          : QUInt8PerTensor);
    input_ = node.inputs.empty() ? nullptr : model.find_tensor(node.inputs[0]);
    if (!input_ || ws.size() != 4 || node.outputs.empty() ||
        !make_weight(node, model, weight_name, weight_type) ||
        !make_bias(node, model, quantised ? QInt32 : d)) {
        mark_incomplete();
        return;
    }
    if (model.capability.channel_folding >= 2) fold_channels(model.capability.channel_folding);

    std::vector<int32_t> strides{1, 1}, pads{0, 0, 0, 0}, dilations{1, 1};
    bool relu = false, relu6 = false;
    if (node.onnx_node) {
        const AttributeReader attrs(node.onnx_node);
        strides = attrs.get_ints("strides", strides);
        pads = attrs.get_ints("pads", pads);
        dilations = attrs.get_ints("dilations", dilations);
    } else if (const hnq_vt::Table* c = hnq_vt::conv_common(node.engine_op)) {
        strides = {c->GetField<int32_t>(hnq_vt::kCommonStrideX, 1), c->GetField<int32_t>(hnq_vt::kCommonStrideY, 1)};
        const int32_t px = c->GetField<int32_t>(hnq_vt::kCommonPadX, 0);
        const int32_t py = c->GetField<int32_t>(hnq_vt::kCommonPadY, 0);
        pads = {px, px, py, py};
        dilations = {c->GetField<int32_t>(hnq_vt::kCommonDilateX, 1), c->GetField<int32_t>(hnq_vt::kCommonDilateY, 1)};
        relu = c->GetField<uint8_t>(hnq_vt::kCommonRelu, 0) != 0;
        relu6 = c->GetField<uint8_t>(hnq_vt::kCommonRelu6, 0) != 0;
    }
    if (pads.size() < 4 || strides.size() < 2 || dilations.size() < 2) {
        QIV_LOGE("Convolution %s has incomplete geometry", node.name.c_str());
        mark_incomplete();
        return;
    }
    int32_t fuse = fused_output_name ? ANEURALNETWORKS_FUSED_RELU : ANEURALNETWORKS_FUSED_NONE;
    if (relu) {
        fuse = ANEURALNETWORKS_FUSED_RELU;
    } else if (relu6) {
        fuse = ANEURALNETWORKS_FUSED_RELU6;
    }
    auto scalar = [&](std::shared_ptr<NNAPITensor>& slot, const char* member, int32_t value) {
        slot = int32_scalar(next_name(member), value);
        model.add_tensor(slot);
    };
    scalar(pad_top_, "pad_top_", pads[0]);
    scalar(pad_left_, "pad_left_", pads[1]);
    scalar(pad_bottom_, "pad_bottom_", pads[2]);
    scalar(pad_right_, "pad_right_", pads[3]);
    scalar(stride_h_, "stride_h_", strides[0]);
    scalar(stride_w_, "stride_w_", strides[1]);
    scalar(fuse_, "fuse_", fuse);
    const bool level29 = sdk_level() >= 29;
    if (level29) {
        use_nchw_ = bool_scalar(next_name("use_nchw_"), !model.use_nhwc());
        model.add_tensor(use_nchw_);
        scalar(dilation_h_, "dilation_h_", dilations[0]);
        scalar(dilation_w_, "dilation_w_", dilations[1]);
    }
    for (const auto& t : {input_, weight_, bias_, pad_left_, pad_right_, pad_top_, pad_bottom_,
                          stride_w_, stride_h_, fuse_}) {
        inputs.push_back(model.get_tensor_index(t));
    }
    if (level29) {
        for (const auto& t : {use_nchw_, dilation_w_, dilation_h_}) {
            inputs.push_back(model.get_tensor_index(t));
        }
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
    output_->set_shape(conv_output_shape(
        input_->get_shape(), w[0], scalar_value(pad_top_, 0), scalar_value(pad_left_, 0),
        scalar_value(stride_h_, 1), scalar_value(stride_w_, 1), scalar_value(dilation_h_, 1),
        scalar_value(dilation_w_, 1), w[1], w[2]));
}

}  // namespace QIV
