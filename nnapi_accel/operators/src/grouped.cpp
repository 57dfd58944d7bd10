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
        if (node.inputs.size() < 2) return false;
        const auto it = node.initializers.find(node.inputs[1]);
        if (it == node.initializers.end() || it->second->dims_size() < 2) return false;
        // One input channel per group is depthwise, which is asked first; a
        // group count equal to the channels per group is still grouped.
        const int32_t g = AttributeReader(node.onnx_node).get_int("group", 1);
        return g > 1 && int32_t(uint32_t(uint64_t(it->second->dims(1)))) != 1;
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
    const void* data = node.get_weight_data(name);
    if (!data) {
        QIV_LOGE("Cannot fetch weight ptr");
        return false;
    }
    std::vector<int32_t> ws = node.get_weight_shape();  // {out, kh, kw, in per group}
    const QIV_DTYPE source = node.get_initializer_dtype(name);
    const size_t es = dtype_size(source);
    if (ws.size() != 4 || source == QIV_DTYPE_NONE || es == 0 || ws[0] <= 0 || ws[1] <= 0 ||
        ws[2] <= 0 || ws[3] <= 0) {
        QIV_LOGE("Weight %s: unsupported element type or shape", name.c_str());
        return false;
    }
    const size_t bytes = node.get_weight_bytes(name);
    // The engine's inputCount holds either the channels of one group or all
    // input channels; the weight's size tells which.
    if (node.engine_op && size_t(ws[0]) * ws[1] * ws[2] * ws[3] * es > bytes &&
        ws[3] % group == 0) {
        ws[3] /= group;
    }
    const size_t out = size_t(ws[0]), kh = size_t(ws[1]), kw = size_t(ws[2]), in = size_t(ws[3]);
    if (out * kh * kw * in * es > bytes) {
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

NNAPIOperator_Conv2dGrouped::NNAPIOperator_Conv2dGrouped(const TmpNode& node, QIVModel& model,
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
    const bool quantised = d == QUInt8PerTensor;
    const QIV_DTYPE weight_type =
        !quantised ? d
                   : (model.capability.per_channel_supported ? QInt8PerChannel : QUInt8PerTensor);
    if (!make_weight(node, model, weight_name, weight_type, geo.group)) {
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
    const std::string bias_name =
        node.has_bias() ? (node.engine_op ? node.name + ".bias" : node.inputs[2]) : std::string();
    if (!(bias_ = node.has_bias() ? model.find_tensor(bias_name) : nullptr)) {
        BiasRequest r;
        r.from_node = node.has_bias();
        r.name = r.from_node ? bias_name : g_groupedNames.next("bias_");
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
    auto scalar = [&](std::shared_ptr<NNAPITensor>& slot, const char* member, int32_t value) {
        slot = int32_scalar(g_groupedNames.next(member), value);
        model.add_tensor(slot);
    };
    scalar(pad_top_, "pad_top_", geo.pads[0]);
    scalar(pad_left_, "pad_left_", geo.pads[1]);
    scalar(pad_bottom_, "pad_bottom_", geo.pads[2]);
    scalar(pad_right_, "pad_right_", geo.pads[3]);
    scalar(stride_h_, "stride_h_", geo.strides[0]);
    scalar(stride_w_, "stride_w_", geo.strides[1]);
    scalar(n_groups_, "n_groups_", geo.group);
    scalar(fuse_, "fuse_", fused_activation(geo, fused_output_name));
    use_nchw_ = bool_scalar(g_groupedNames.next("use_nchw_"), !model.use_nhwc());
    model.add_tensor(use_nchw_);
    for (const auto& t : {input_, weight_, bias_, pad_left_, pad_right_, pad_top_, pad_bottom_,
                          stride_w_, stride_h_, n_groups_, fuse_, use_nchw_}) {
        inputs.push_back(model.get_tensor_index(t));
    }
    const std::string out_name = fused_output_name ? fused_output_name : node.outputs[0];
    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, out_name, input_->get_shape(),
                                            input_->get_dtype(), nullptr, 0);
    update_output_shape(model);
    if (output_->is_quantized()) quantise_from_map(model, *output_, out_name);
    outputs.push_back(model.add_tensor(output_));
}

void NNAPIOperator_Conv2dGrouped::update_output_shape(QIVModel&) {
    if (!output_ || !input_ || !weight_) return;
    const std::vector<int32_t> w = weight_->get_shape().to_dims(false);
    if (w.size() != 4) return;
    output_->set_shape(explicit_pad_output_shape(
        input_->get_shape(), w[0],
        {scalar_value(pad_top_, 0), scalar_value(pad_left_, 0), scalar_value(pad_bottom_, 0),
         scalar_value(pad_right_, 0)},
        {scalar_value(stride_h_, 1), scalar_value(stride_w_, 1)}, {1, 1}, w[1], w[2]));
}

}  // namespace QIV
