// PRELU for ONNX PRelu and LeakyRelu and the engine's PReLU (and ReLU with a
// slope): the slope is fitted to what the device's PRELU accepts.
#include <hnq_model/schema.h>

#include <algorithm>
#include <cstring>

#include "conv_support.h"
#include "log.h"
#include "operator_common.h"
#include "operators.h"

namespace QIV {
namespace {

// Names slopes that come from the node itself; a slope given as a second input keeps that input's
// name.
OperandNamer g_preluNames("NNAPIOperator_LeakyReLU");

// ONNX's default slope of LeakyRelu.
constexpr float kLeakyReluDefaultAlpha = 0.01f;

// True for an empty list, where front() is never evaluated. A NaN makes it false, since NaN does
// not equal itself.
bool all_equal(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [&](float x) { return x == v.front(); });
}

// The slope values of a node with one input.
std::vector<float> one_input_slopes(const TmpNode& node) {
    if (node.onnx_node) {
        const AttributeReader attrs(node.onnx_node);
        // The default applies only when the attribute is absent; an explicit alpha of 0 is kept.
        return {attrs.has("alpha") ? attrs.get_float("alpha", 0.0f) : kLeakyReluDefaultAlpha};
    }
    const auto* op = reinterpret_cast<const hnq::ModelOp*>(node.engine_op);
    if (const hnq::PReluParams* p = op->paramsAsPReluParams()) {
        std::vector<float> v;
        const auto* slopes = p->slope();
        const int32_t k = p->slopeCount();
        // slopeCount decides how many values are read, so it must not exceed the stored vector. An
        // empty result makes the constructor refuse the node.
        if (!slopes || k < 0 || size_t(k) > slopes->size()) return {};
        for (int32_t i = 0; i < k; ++i) v.push_back(slopes->Get(uint32_t(i)));
        return v;
    }
    // Reached only when the op has no PReLU parameters. A ReLU's slope is a single value for all
    // channels.
    if (const hnq::ReluParams* r = op->paramsAsReluParams()) return {r->slope()};
    return {};
}

}  // namespace

// The slope comes from a tensor already in the model, from the node's initializer, or from the
// node's own parameters. The last two are collected in `slopes` and then fitted to the device,
// while a tensor already present skips the fitting.
NNAPIOperator_PReLU::NNAPIOperator_PReLU(const TmpNode& node, QIVModel& model) {
    input_ = node.inputs.empty() ? nullptr : model.find_tensor(node.inputs[0]);
    if (!input_ || node.outputs.empty()) {
        QIV_LOGE("PReLU %s: input not produced", node.name.c_str());
        mark_incomplete();
        return;
    }
    const QIV_DTYPE d = model.compute_dtype();
    const int32_t channels = channel_count(input_->get_shape());
    const bool per_channel = model.capability.prelu_channel_alpha_supported;
    const bool single = model.capability.prelu_single_alpha_supported;
    // Input channels are counted after folding, slopes before it, so the two agree when slopes * f
    // equals channels. The lower bound of 1 makes that hold for an unfolded model too.
    const int32_t f = std::max(1, model.capability.channel_folding);

    // The slope values of the node, one per (unfolded) channel or a single one.
    std::vector<float> slopes;
    std::string alpha_name;
    const bool two_inputs = node.inputs.size() >= 2;
    if (two_inputs) {
        alpha_name = node.inputs[1];
        // A failed lookup leaves alpha_ null, and the fitting step further down depends on that.
        if ((alpha_ = model.find_tensor(alpha_name))) {
            // A slope made by an earlier node (a Constant) is used as it is.
        } else if (node.initializers.count(alpha_name)) {
            const QIV_DTYPE source = node.get_initializer_dtype(alpha_name);
            const size_t es = dtype_size(source);
            const void* data = node.get_bias_data(alpha_name);
            // Dimensions from the model: a negative one, or a product past
            // int64, has no count.
            int64_t count = 1;
            // A rank-0 initializer has no dimensions and keeps the count of 1; dimensions {16, 1,
            // 1} give 16.
            for (int64_t dim : node.initializers.at(alpha_name)->dims()) {
                if (dim < 0 || __builtin_mul_overflow(count, dim, &count)) {
                    count = -1;
                    break;
                }
            }
            // Compared by division: the count times the element size can
            // leave size_t (2^62 + 1 four-byte slopes "fit" in 4 bytes).
            if (!data || source == QIV_DTYPE_NONE || es == 0 || count <= 0 ||
                uint64_t(count) > node.get_bias_bytes(alpha_name) / es) {
                QIV_LOGE("PRelu %s: slope %s has no usable data", node.name.c_str(),
                         alpha_name.c_str());
                mark_incomplete();
                return;
            }
            for (int64_t i = 0; i < count; ++i) {
                slopes.push_back(float(element_as_number(source, static_cast<const uint8_t*>(data) + size_t(i) * es)));
            }
            // With folding 2, 16 slopes need 32 input channels. A single slope passes with any
            // channel count because it can be broadcast.
            if (slopes.size() > 1 && slopes.size() * size_t(f) != size_t(channels)) {
                QIV_LOGE("PRelu %s: %zu slopes for %d channels", node.name.c_str(), slopes.size(),
                         channels);
                mark_incomplete();
                return;
            }
            // The device reports neither slope form, so the value keeps the initializer's shape.
            // The count is 1, so every dimension is 1 and the narrowing to 32 bits loses nothing.
            if (slopes.size() == 1 && !per_channel && !single) {
                // Broadcast as the initializer's own shape.
                std::vector<int32_t> dims;
                for (int64_t dim : node.initializers.at(alpha_name)->dims()) {
                    dims.push_back(int32_t(uint32_t(uint64_t(dim))));
                }
                const QuantParams q;
                alpha_ = std::make_shared<NNAPITensor>(TensorRole::Initializer, alpha_name,
                                                       NNAPIShape::vector(dims), FP32, d,
                                                       slopes.data(), &q, 4);
                model.add_tensor(alpha_);
                slopes.clear();
            }
        } else {
            QIV_LOGE("PRelu %s: slope %s is neither produced nor constant", node.name.c_str(),
                     alpha_name.c_str());
            mark_incomplete();
            return;
        }
    } else {
        // With no second input, the slope is an attribute or engine parameter. None at all refuses
        // the node, so slopes.front() below has a value to read.
        slopes = one_input_slopes(node);
        if (slopes.empty()) {
            QIV_LOGE("PReLU %s: no slope", node.name.c_str());
            mark_incomplete();
            return;
        }
        alpha_name = g_preluNames.next("slope");
    }

    if (!alpha_) {
        // Fit the values to the device: one per channel, or a single one.
        std::vector<float> values;
        // Equal values can stand in for a vector on a device without per-channel slopes: {0.25,
        // 0.25, 0.25} becomes {0.25}. Differing values cannot be reduced without changing the
        // result.
        if (slopes.size() > 1 && !per_channel && !all_equal(slopes)) {
            QIV_LOGE("Source vector PReLU, NNAPI doesn't support");
            mark_incomplete();
            return;
        }
        if (per_channel) {
            if (slopes.size() > 1) {
                // Initializer slopes were checked above; this catches slopes from the engine's
                // parameters.
                if (slopes.size() * size_t(f) != size_t(channels)) {
                    QIV_LOGE("PReLU %s: %zu slopes for %d channels", node.name.c_str(),
                             slopes.size(), channels);
                    mark_incomplete();
                    return;
                }
                // Repeats the whole list once per folded part, so folded channel i gets slopes[i %
                // slopes.size()]. With f = 2, {a, b} becomes {a, b, a, b}, not {a, a, b, b}.
                for (int32_t g = 0; g < f; ++g) values.insert(values.end(), slopes.begin(), slopes.end());
            } else {
                // One slope is repeated for each channel. When the channel count is 0, a single
                // value is still made, so the operand is never empty.
                values.assign(size_t(std::max(channels, 1)), slopes.front());
            }
        } else {
            values = {slopes.front()};
        }
        const QuantParams q;
        alpha_ = std::make_shared<NNAPITensor>(
            TensorRole::Initializer, alpha_name, NNAPIShape::vector({int32_t(values.size())}),
            FP32, d, values.data(), &q, values.size() * 4);
        // Replaces the vector form with a fixed rank-1 shape, whose length is held in w, the field
        // channel_count reads for ranks 1 to 3.
        NNAPIShape fixed;
        fixed.rank = 1;
        fixed.w = int32_t(values.size());
        alpha_->set_shape(fixed);
        // Checked before registration, so a slope tensor without data never becomes an operand.
        if (!alpha_->get_data()) {
            mark_incomplete();
            return;
        }
        model.add_tensor(alpha_);
    }

    output_ = std::make_shared<NNAPITensor>(TensorRole::Immediate, node.outputs[0],
                                            input_->get_shape(), d, nullptr, 0);
    // Negative values are scaled by the slope, so the output range can differ from the input's.
    // The scale therefore comes from the model's values for this output, not from the input as in
    // pooling.
    if (is_quantized(d)) quantise_from_map(model, *output_, node.outputs[0]);
    // NNAPI takes the input first and the slope second. Both must already be registered to have an
    // index.
    inputs = {model.get_tensor_index(input_), model.get_tensor_index(alpha_)};
    outputs.push_back(model.add_tensor(output_));
}

// The operation works element by element, so the shape is copied. The slope is not refitted here:
// per-channel values still match only while the channel count stays what the constructor saw.
void NNAPIOperator_PReLU::update_output_shape(QIVModel&) {
    if (input_ && output_) output_->set_shape(input_->get_shape());
}

}  // namespace QIV
