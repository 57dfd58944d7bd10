// The steps the three convolution operators share (see NNAPIConvOperator).
#include "conv_support.h"
#include "log.h"
#include "onnx.pb.h"
#include "operator_common.h"
#include "operators.h"
#include "sdk_level.h"

namespace QIV {

// Resolves the names and geometry that the later steps rely on. On false the operator is already
// marked incomplete and the caller only has to return.
bool NNAPIConvOperator::read_node(const TmpNode& node, QIVModel& model, std::string* weight_name,
                                  ConvGeometry* geometry) {
    if (node.engine_op) {
        *weight_name = node.name + ".weight";
    } else if (node.onnx_node && node.inputs.size() >= 2) {
        *weight_name = node.inputs[1];
    } else {
        QIV_LOGE("Missing Layer Information");
        mark_incomplete();
        return false;
    }
    input_ = node.inputs.empty() ? nullptr : model.find_tensor(node.inputs[0]);
    // Evaluated left to right, so the geometry is read only once an input and an output are known
    // to exist.
    if (!input_ || node.outputs.empty() || !read_conv_geometry(node, geometry)) {
        if (!input_) QIV_LOGE("Convolution %s: input not produced", node.name.c_str());
        mark_incomplete();
        return false;
    }
    // Has to follow the geometry, which supplies the group count.
    if (node.onnx_node && !check_onnx_weight(node, model, *weight_name, geometry->group)) {
        mark_incomplete();
        return false;
    }
    return true;
}

// Compares the constant weight with kernel_shape, the group and the input's channels. True can
// also mean that the question is left to a later step, so it does not prove that the weight is
// usable.
bool NNAPIConvOperator::check_onnx_weight(const TmpNode& node, const QIVModel& model, const std::string& weight_name,
                                          int32_t group) const {
    const auto found = node.initializers.find(weight_name);
    if (found == node.initializers.end()) return true;  // no constant weight: refused where it is read
    const onnx::TensorProto& w = *found->second;
    const char* name = node.name.c_str();
    // The platform's convolutions are 2-D: a weight of another rank would be
    // read as its first four extents.
    if (w.dims_size() != 4) {
        QIV_LOGE("Convolution %s: weight %s has %d dimensions, a 2-D convolution needs 4", name, weight_name.c_str(),
                 w.dims_size());
        return false;
    }
    // Extents below 1 are refused where the weight is read, with its dimensions.
    for (int64_t d : w.dims())
        if (d < 1) return true;
    // ONNX order: outputs, inputs per group, kernel height, kernel width. This differs from the
    // {out, kh, kw, in} order of the registered weight.
    const int64_t out = w.dims(0), in = w.dims(1), kh = w.dims(2), kw = w.dims(3);
    const std::vector<int32_t> kernel = AttributeReader(node.onnx_node).get_ints("kernel_shape", {});
    // The attribute is optional; when it is absent the weight alone defines the kernel.
    if (!kernel.empty() && (kernel.size() != 2 || kernel[0] != kh || kernel[1] != kw)) {
        QIV_LOGE("Convolution %s: kernel_shape %s disagrees with the %lld x %lld kernel of weight %s", name,
                 dims_text(kernel).c_str(), static_cast<long long>(kh), static_cast<long long>(kw),
                 weight_name.c_str());
        return false;
    }
    // Must precede the remainders and the division below, which would otherwise divide by zero.
    if (group < 1) {
        QIV_LOGE("Convolution %s: group %d", name, group);
        return false;
    }
    // With channel folding the input carries the folded channels; the
    // operators check the weight against them themselves.
    const int32_t c = input_->get_shape().c;
    // Without a known channel count there is nothing to compare against.
    if (c <= 0 || model.capability.channel_folding >= 2) return true;
    // For 32 input channels, 64 outputs and group 4 both remainders are zero, and the weight must
    // then have 32 / 4 = 8 input channels per group.
    if (c % group != 0 || out % group != 0) {
        QIV_LOGE("Convolution %s: group %d does not divide the %d input and %lld output channels", name, group, c,
                 static_cast<long long>(out));
        return false;
    }
    if (in != c / group) {
        QIV_LOGE("Convolution %s: weight %s has %lld input channels per group, the input gives %d", name,
                 weight_name.c_str(), static_cast<long long>(in), c / group);
        return false;
    }
    return true;
}

// Gives the first two extents in ONNX order, without checking that they are positive. On false
// neither result is written.
bool NNAPIConvOperator::onnx_weight_dims(const TmpNode& node, int32_t* outputs, int32_t* inputs) {
    if (node.inputs.size() < 2) return false;
    const auto it = node.initializers.find(node.inputs[1]);
    if (it == node.initializers.end() || it->second->dims_size() < 2) return false;
    *outputs = int32_t(uint32_t(uint64_t(it->second->dims(0))));
    *inputs = int32_t(uint32_t(uint64_t(it->second->dims(1))));
    return true;
}

// Weights follow the compute type, except that a QUInt8PerTensor model switches to QInt8PerChannel
// when both the capability and the caller allow it.
QIV_DTYPE NNAPIConvOperator::weight_dtype(const QIVModel& model, bool per_channel) {
    const QIV_DTYPE d = model.compute_dtype();
    if (d != QUInt8PerTensor) return d;
    return model.capability.per_channel_supported && per_channel ? QInt8PerChannel : QUInt8PerTensor;
}

const void* NNAPIConvOperator::weight_data(const TmpNode& node, const std::string& name) {
    const void* data = node.get_weight_data(name);
    if (!data) QIV_LOGE("Cannot fetch weight ptr");
    return data;
}

// Expects data already in the order of shape. The weight is registered only if the conversion
// produced data; on failure weight_ stays set but unregistered, so the caller must stop.
bool NNAPIConvOperator::add_weight(QIVModel& model, const std::string& name, const std::vector<int32_t>& shape,
                                   QIV_DTYPE source, QIV_DTYPE weight_type, const std::vector<uint8_t>& reordered) {
    const int32_t axis = 0;
    QuantParams q;
    // Axis 0 is the output extent. The parameters hold a pointer to the local, which therefore has
    // to live until the tensor is built.
    if (weight_type == QInt8PerChannel) q.channel_axis = &axis;
    weight_ = std::make_shared<NNAPITensor>(TensorRole::Initializer, name, NNAPIShape::vector(shape), source,
                                            weight_type, reordered.data(), &q, reordered.size());
    if (!weight_->get_data()) return false;
    model.add_tensor(weight_);
    return true;
}

// Call it after input_ and weight_ are set, since both feed the request. NNAPI convolutions have a
// mandatory bias operand, so a node without one still gets a tensor, under a generated name.
bool NNAPIConvOperator::add_bias(const TmpNode& node, QIVModel& model, int32_t out, QIV_DTYPE compute,
                                 const char* missing_data_message) {
    const std::string bias_name =
        node.has_bias() ? (node.engine_op ? node.name + ".bias" : node.inputs[2]) : std::string();
    // A bias that an earlier node registered is reused without conversion.
    if ((bias_ = node.has_bias() ? model.find_tensor(bias_name) : nullptr)) return true;
    BiasRequest r;
    r.from_node = node.has_bias();
    r.name = r.from_node ? bias_name : names_.next("bias_");
    r.out = out;
    // NNAPI expects a 32-bit integer bias for quantised convolutions, scaled by input scale times
    // weight scale, hence the two fields below. Other compute types use the bias in that same
    // type.
    r.type = compute == QUInt8PerTensor ? QInt32 : compute;
    r.input_scale = input_->get_scales().empty() ? 0.0f : input_->get_scale(0);
    r.weight = weight_.get();
    if (missing_data_message) r.missing_data_message = missing_data_message;
    if (!(bias_ = make_bias(node, r, model))) {
        mark_incomplete();
        return false;
    }
    model.add_tensor(bias_);
    return true;
}

// Registers the scalar operands and then fills inputs in the order NNAPI expects, where position
// alone gives an operand its meaning. input_, weight_ and bias_ must already be registered. extra,
// when given, is an additional scalar placed just before the activation.
void NNAPIConvOperator::add_window(const TmpNode& node, QIVModel& model, const ConvGeometry& geo,
                                   std::shared_ptr<NNAPITensor>* extra, const char* extra_member,
                                   int32_t extra_value, const char* fused_output_name, Tail tail) {
    auto scalar = [&](std::shared_ptr<NNAPITensor>& slot, const char* member, int32_t value) {
        slot = int32_scalar(names_.next(member), value);
        model.add_tensor(slot);
    };
    // The geometry lists top, left, bottom, right, whereas the operand list below runs left,
    // right, top, bottom. Pads {0, 1, 2, 3} are therefore passed as 1, 3, 0, 2.
    scalar(pad_top_, "pad_top_", geo.pads[0]);
    scalar(pad_left_, "pad_left_", geo.pads[1]);
    scalar(pad_bottom_, "pad_bottom_", geo.pads[2]);
    scalar(pad_right_, "pad_right_", geo.pads[3]);
    scalar(stride_h_, "stride_h_", geo.strides[0]);
    scalar(stride_w_, "stride_w_", geo.strides[1]);
    if (extra) scalar(*extra, extra_member, extra_value);
    scalar(fuse_, "fuse_", fused_activation(geo, fused_output_name));
    // kLayoutOnly always carries the layout flag; other tails get it, and kLevel29 its dilations
    // too, only from platform level 29.
    const bool layout = tail == Tail::kLayoutOnly || sdk_level() >= 29;
    if (layout) {
        use_nchw_ = bool_scalar(names_.next("use_nchw_"), !model.use_nhwc());
        model.add_tensor(use_nchw_);
    }
    if (layout && tail == Tail::kLevel29) {
        scalar(dilation_h_, "dilation_h_", geo.dilations[0]);
        scalar(dilation_w_, "dilation_w_", geo.dilations[1]);
    }
    // Height and width swap here as well: the geometry has the height stride first, the operand
    // list the width stride.
    for (const auto& t : {input_, weight_, bias_, pad_left_, pad_right_, pad_top_, pad_bottom_,
                          stride_w_, stride_h_}) {
        inputs.push_back(model.get_tensor_index(t));
    }
    if (extra) inputs.push_back(model.get_tensor_index(*extra));
    inputs.push_back(model.get_tensor_index(fuse_));
    if (tail == Tail::kLayoutOnly) {
        inputs.push_back(model.get_tensor_index(use_nchw_));
    } else if (layout) {
        for (const auto& t : {use_nchw_, dilation_w_, dilation_h_}) {
            inputs.push_back(model.get_tensor_index(t));
        }
    } else if (geo.dilations[0] != 1 || geo.dilations[1] != 1) {
        // A dilation of 1 is what the shorter operand list means anyway. Any other value could not
        // be expressed and would be lost, so the operator is refused.
        QIV_LOGE("Convolution %s: dilation needs platform level 29", node.name.c_str());
        mark_incomplete();
    }
}

// Call it after add_window, because the shape is derived from the pad, stride and dilation
// operands stored there.
void NNAPIConvOperator::add_output(const TmpNode& node, QIVModel& model, const char* fused_output_name,
                                   float default_scale) {
    const std::string out_name = fused_output_name ? fused_output_name : node.outputs[0];
    // The input's shape is only a starting value; update_output_shape replaces it with the
    // computed one.
    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, out_name, input_->get_shape(),
                                            input_->get_dtype(), nullptr, 0);
    update_output_shape(model);
    // A window (kernel times dilation) wider than the padded input leaves no
    // output at all: said here, not found later as an empty output block.
    const NNAPIShape& in = input_->get_shape();
    const NNAPIShape& got = output_->get_shape();
    // An input whose height or width is not yet known is not judged. As an example, a kernel of 3
    // with dilation 4 spans 2 * 4 + 1 = 9 rows, too many for an unpadded input of 7.
    if (in.h > 0 && in.w > 0 && (got.h < 1 || got.w < 1)) {
        const std::vector<int32_t> w = weight_ ? weight_->get_shape().to_dims(false) : std::vector<int32_t>{};
        QIV_LOGE("Convolution %s: the window of kernel %s, dilation %d x %d is larger than the padded %d x %d input",
                 node.name.c_str(), dims_text(w).c_str(), scalar_value(dilation_h_, 1), scalar_value(dilation_w_, 1),
                 in.h, in.w);
        mark_incomplete();
    }
    // Comes before registration, so the operand enters the model with its quantisation already
    // set.
    if (output_->is_quantized()) quantise_from_map(model, *output_, out_name, default_scale);
    outputs.push_back(model.add_tensor(output_));
}

// Recomputes the shape from the stored scalars and the input's current shape, so it can run again
// after the input changes. It does nothing while a tensor it needs is absent.
void NNAPIConvOperator::set_output_shape(const std::shared_ptr<NNAPITensor>* depth_multiplier) {
    if (!output_ || !input_ || !weight_) return;
    const std::vector<int32_t> w = weight_->get_shape().to_dims(false);
    if (w.size() != 4) return;
    output_->set_shape(explicit_pad_output_shape(
        input_->get_shape(),
        depth_multiplier ? input_->get_shape().c * scalar_value(*depth_multiplier, 1) : w[0],
        {scalar_value(pad_top_, 0), scalar_value(pad_left_, 0), scalar_value(pad_bottom_, 0),
         scalar_value(pad_right_, 0)},
        {scalar_value(stride_h_, 1), scalar_value(stride_w_, 1)},
        {scalar_value(dilation_h_, 1), scalar_value(dilation_w_, 1)}, w[1], w[2]));
}

}  // namespace QIV
