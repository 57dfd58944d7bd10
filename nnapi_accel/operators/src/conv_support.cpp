/*
 * Turns a convolution-like node's attributes and constant data into the values its NNAPI operands
 * are built from. An operator has its window read into one geometry struct, whichever of the two
 * node sources it comes from, and derives the output extent and activation code from that. Filter
 * dimensions are checked for size before a filter is reordered. A quantised bias takes its scales
 * from a weight tensor, so the weight must exist before the bias is requested. No state is kept
 * here: lasting effects are a bias entry added to the model and a bias tensor folded in place.
 */
#include "conv_support.h"
#include <orvia_common/half_float.h>

#include <cmath>
#include <cstring>

#include "cast_bias.h"
#include "hnq_tables.h"
#include "log.h"

namespace QIV {

using orvia::double_to_half;
using orvia::half_to_float;

bool read_conv_geometry(const TmpNode& node, ConvGeometry* g) {
    if (node.onnx_node) {
        // Absent attributes fall back to 2-D defaults, so a node without any gets stride 1, no
        // padding and dilation 1. A list given for a 1-D or 3-D convolution has another length and
        // is refused by the size check, which must come before the indexing.
        const AttributeReader attrs(node.onnx_node);
        const std::string auto_pad = attrs.get_string("auto_pad", "NOTSET");
        if (auto_pad != "NOTSET") {
            QIV_LOGE("Node %s: automatic padding %s is not supported", node.name.c_str(),
                     auto_pad.c_str());
            return false;
        }
        const std::vector<int32_t> s = attrs.get_ints("strides", {1, 1});
        const std::vector<int32_t> p = attrs.get_ints("pads", {0, 0, 0, 0});
        const std::vector<int32_t> d = attrs.get_ints("dilations", {1, 1});
        if (s.size() != 2 || p.size() != 4 || d.size() != 2) {
            QIV_LOGE("Node %s: only 2-D strides, pads and dilations are supported",
                     node.name.c_str());
            return false;
        }
        g->strides = {s[0], s[1]};
        // ONNX lists pads as begin of each axis, then end: top, left, bottom, right.
        g->pads = {p[0], p[1], p[2], p[3]};
        g->dilations = {d[0], d[1]};
        g->group = attrs.get_int("group", 1);
    } else if (node.engine_op) {
        const hnq_vt::Table* c = hnq_vt::conv_common(node.engine_op);
        if (!c) {
            QIV_LOGE("Layer information not found");
            return false;
        }
        // The engine holds one pad per axis, applied on both sides: pad_x 1 and pad_y 2 become {2,
        // 1, 2, 1}. The second argument of each GetField is the value used when the table leaves
        // the field out.
        const int32_t pad_x = c->GetField<int32_t>(hnq_vt::kCommonPadX, 0);
        const int32_t pad_y = c->GetField<int32_t>(hnq_vt::kCommonPadY, 0);
        g->strides = {c->GetField<int32_t>(hnq_vt::kCommonStrideY, 1),
                      c->GetField<int32_t>(hnq_vt::kCommonStrideX, 1)};
        g->pads = {pad_y, pad_x, pad_y, pad_x};
        g->dilations = {c->GetField<int32_t>(hnq_vt::kCommonDilateY, 1),
                        c->GetField<int32_t>(hnq_vt::kCommonDilateX, 1)};
        g->group = c->GetField<int32_t>(hnq_vt::kCommonGroup, 1);
        // Only this branch writes the activation flags; for an ONNX node they keep what the
        // caller's struct held.
        g->relu = c->GetField<uint8_t>(hnq_vt::kCommonRelu, 0) != 0;
        g->relu6 = c->GetField<uint8_t>(hnq_vt::kCommonRelu6, 0) != 0;
    } else {
        QIV_LOGE("Missing Layer Information");
        return false;
    }
    // These checks run after the struct is filled, so on false it may hold rejected values. The
    // group count is not checked here, and a caller that divides by it must handle 0 itself.
    for (int32_t v : g->strides) {
        if (v < 1) return QIV_LOGE("Node %s: stride %d", node.name.c_str(), v), false;
    }
    for (int32_t v : g->dilations) {
        if (v < 1) return QIV_LOGE("Node %s: dilation %d", node.name.c_str(), v), false;
    }
    for (int32_t v : g->pads) {
        if (v < 0) return QIV_LOGE("Node %s: pad %d", node.name.c_str(), v), false;
    }
    return true;
}

int32_t fused_activation(const ConvGeometry& g, const char* fused_output_name) {
    if (g.relu) return ANEURALNETWORKS_FUSED_RELU;
    if (g.relu6) return ANEURALNETWORKS_FUSED_RELU6;
    // Only the pointer is tested: a non-null name means that a Relu was fused into the
    // convolution, and its text is not read.
    return fused_output_name ? ANEURALNETWORKS_FUSED_RELU : ANEURALNETWORKS_FUSED_NONE;
}

NNAPIShape explicit_pad_output_shape(const NNAPIShape& input, int32_t channels,
                                     const std::array<int32_t, 4>& pads,
                                     const std::array<int32_t, 2>& strides,
                                     const std::array<int32_t, 2>& dilations, int32_t kernel_h,
                                     int32_t kernel_w) {
    auto extent = [](int32_t in, int32_t before, int32_t after, int32_t dilation, int32_t kernel,
                     int32_t stride) {
        // Worked in 64 bits so that large pads or dilations do not wrap. For input 224, pads 3 and
        // 3, kernel 7, dilation 1 and stride 2, span is 223 and the extent 223 / 2 + 1 = 112.
        const int64_t span = int64_t(in) + before + after - int64_t(dilation) * (kernel - 1) - 1;
        // A negative span must be caught before the division, which rounds towards zero: -1 / 2 +
        // 1 would give an extent of 1 for a kernel larger than the padded input.
        if (stride < 1 || span < 0) return int32_t(0);
        return int32_t(span / stride + 1);
    };
    NNAPIShape out = input;
    out.c = channels;
    out.h = extent(input.h, pads[0], pads[2], dilations[0], kernel_h, strides[0]);
    out.w = extent(input.w, pads[1], pads[3], dilations[1], kernel_w, strides[1]);
    return out;
}

double element_as_number(QIV_DTYPE type, const uint8_t* p) {
    switch (type) {
        // Values are copied out with memcpy because the byte pointer need not be aligned for the
        // wider type.
        case FP32: { float v; std::memcpy(&v, p, 4); return v; }
        case FP64: { double v; std::memcpy(&v, p, 8); return v; }
        case FP16: { uint16_t h; std::memcpy(&h, p, 2); return half_to_float(h); }
        case Int32: case QInt32: case Int32_TENSOR: { int32_t v; std::memcpy(&v, p, 4); return float(v); }
        case Int64: { int64_t v; std::memcpy(&v, p, 8); return float(v); }
        case QUInt8PerTensor: return *p;
        // Read as signed, so byte 0xFF gives -1 here but 255 in the unsigned case above.
        case QInt8PerChannel: case BOOL: return int8_t(*p);
        default: return 0.0;
    }
}

bool filter_bytes(const std::vector<int32_t>& dims, size_t element_bytes, size_t* bytes) {
    size_t n = element_bytes;
    for (int32_t d : dims) {
        // The sign is tested before the cast, since a negative dimension would turn into a huge
        // size_t. For {32, 3, 3} with 4-byte elements the product grows 4, 128, 384, 1152.
        if (d <= 0 || __builtin_mul_overflow(n, size_t(d), &n)) return false;
    }
    *bytes = n;
    return !dims.empty() && element_bytes > 0;
}

std::string dims_text(const std::vector<int32_t>& dims) {
    std::string text = "{";
    for (size_t k = 0; k < dims.size(); ++k) text += (k ? "," : "") + std::to_string(dims[k]);
    return text + "}";
}

std::vector<uint8_t> filter_to_nhwc(const uint8_t* src, size_t es, size_t out, size_t kh,
                                    size_t kw, size_t in) {
    // The source must hold the full product of bytes, which is not checked here. With in 3, kh 2
    // and kw 2, the element at i 1, y 0, x 1 of the first filter moves from index 5 to index 4.
    std::vector<uint8_t> dst(out * kh * kw * in * es);
    for (size_t o = 0; o < out; ++o)
        for (size_t i = 0; i < in; ++i)
            for (size_t y = 0; y < kh; ++y)
                for (size_t x = 0; x < kw; ++x) {
                    std::memcpy(&dst[(((o * kh + y) * kw + x) * in + i) * es],
                                src + (((o * in + i) * kh + y) * kw + x) * es, es);
                }
    return dst;
}

std::shared_ptr<NNAPITensor> make_bias(const TmpNode& node, const BiasRequest& r, QIVModel& model) {
    const NNAPIShape shape = NNAPIShape::vector({r.out});
    QuantisedBias quantised;
    quantised.weight = r.weight;
    quantised.input_scale = r.input_scale;
    if (r.from_node) {
        const void* data = node.get_bias_data(r.name);
        if (!data) {
            QIV_LOGE("%s", r.missing_data_message);
            return nullptr;
        }
        const QIV_DTYPE source = node.get_initializer_dtype(r.name);
        const size_t es = dtype_size(source);
        if (source == QIV_DTYPE_NONE || es == 0) {
            QIV_LOGE("Bias %s has an unsupported element type", r.name.c_str());
            return nullptr;
        }
        // One value per output channel: a longer bias is as wrong as a
        // shorter one (its extra values would be dropped without a word).
        if (size_t(r.out) * es != node.get_bias_bytes(r.name)) {
            QIV_LOGE("Bias %s holds %zu values, the output has %d channels", r.name.c_str(),
                     node.get_bias_bytes(r.name) / es, r.out);
            return nullptr;
        }
        // An unquantised bias is finished here. cast_bias reports a type it cannot convert by
        // leaving the pointer null.
        if (r.type != QInt32) {
            std::shared_ptr<NNAPITensor> bias;
            cast_bias(source, r.type, data, {r.out}, bias, r.name, shape);
            if (!bias) QIV_LOGE("Bias %s has an unsupported element type", r.name.c_str());
            return bias;
        }
        const auto* src = static_cast<const uint8_t*>(data);
        for (int32_t c = 0; c < r.out; ++c) {
            quantised.values.push_back(element_as_number(source, src + size_t(c) * es));
        }
        quantised.wide = source == FP64;
    } else if (r.type != QInt32) {
        // All-zero bytes are 0.0 in both FP32 and FP16, so one buffer serves either type. A
        // quantised bias without a source skips this branch and goes on with an empty value list.
        std::vector<uint8_t> zeros(size_t(r.out) * dtype_size(r.type), 0);
        return std::make_shared<NNAPITensor>(TensorRole::Initializer, r.name, shape, r.type,
                                             zeros.data(), zeros.size());
    }
    const std::vector<int32_t> q = quantise_bias(quantised, size_t(r.out));
    if (q.size() != size_t(r.out)) {
        QIV_LOGE("Bias %s: the weight has fewer scales than outputs", r.name.c_str());
        return nullptr;
    }
    quantised.bias = std::make_shared<NNAPITensor>(TensorRole::Initializer, r.name, shape, QInt32,
                                                   q.data(), q.size() * 4);
    quantised.bias->set_scales({bias_operand_scale(quantised)});
    // The entry is added once its bias pointer is set, so the model's list and the caller share
    // one tensor.
    model.quantised_biases.push_back(quantised);
    return quantised.bias;
}

bool fold_bias(NNAPITensor& bias, int32_t out, int32_t factor) {
    const std::vector<int32_t> d = bias.get_shape().to_dims(false);
    if (d.size() != 1) return false;
    // Tested before the plain length, so a bias shared by two operators is not repeated twice.
    // With out 3 and factor 4, length 12 passes as done, 3 is repeated four times and another
    // length is refused.
    if (d[0] == out * factor) return true;  // folded by the operator that made it
    const size_t s = bias.byte_size();
    if (d[0] != out || bias.data_length() < s) return false;
    std::vector<uint8_t> repeated(size_t(factor) * s);
    for (int32_t g = 0; g < factor; ++g) std::memcpy(&repeated[size_t(g) * s], bias.get_data(), s);
    bias.set_shape(NNAPIShape::vector({out * factor}));
    bias.set_data(repeated.data(), repeated.size());
    return true;
}

}  // namespace QIV
