// The platform's rules for operands and operations, as far as the operations
// this substitute runs need them: operand records, operation signatures
// (counts and types per position), and at finish the definition of every
// operand, constant parameters, shapes and quantisation constraints.
#include <cmath>
#include <cstring>

#include "objects.h"
#include "shapes.h"

namespace nnsub {

// A result of 0 means the type is not handled; is_known_type relies on that, so a new type becomes
// acceptable by being listed here.
size_t element_size(int32_t type) {
    switch (type) {
        case ANEURALNETWORKS_FLOAT32:
        case ANEURALNETWORKS_INT32:
        case ANEURALNETWORKS_UINT32:
        case ANEURALNETWORKS_TENSOR_FLOAT32:
        case ANEURALNETWORKS_TENSOR_INT32:
            return 4;
        case ANEURALNETWORKS_TENSOR_FLOAT16:
        case ANEURALNETWORKS_FLOAT16:
        case ANEURALNETWORKS_TENSOR_QUANT16_SYMM:
        case ANEURALNETWORKS_TENSOR_QUANT16_ASYMM:
            return 2;
        case ANEURALNETWORKS_TENSOR_QUANT8_ASYMM:
        case ANEURALNETWORKS_BOOL:
        case ANEURALNETWORKS_TENSOR_BOOL8:
        case ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL:
        case ANEURALNETWORKS_TENSOR_QUANT8_SYMM:
            return 1;
        default:
            return 0;
    }
}

// These types must come without dimensions, scale or zero point, and finish_operation requires
// them to be constants when they appear after the first input. A scalar type added to element_size
// needs adding here too, or it is treated as a tensor.
bool is_scalar_type(int32_t type) {
    return type == ANEURALNETWORKS_FLOAT32 || type == ANEURALNETWORKS_INT32 ||
           type == ANEURALNETWORKS_UINT32 || type == ANEURALNETWORKS_BOOL ||
           type == ANEURALNETWORKS_FLOAT16;
}

bool is_known_type(int32_t type) { return element_size(type) != 0; }

// A float tensor of [2, 3] takes 4 * 2 * 3 = 24 bytes. One unknown (zero) dimension makes the
// result 0, while an empty dimension list gives the size of a single element.
size_t operand_bytes(const Operand& op) {
    size_t n = element_size(op.type);
    for (uint32_t d : op.dims) n *= d;
    return n;
}

bool valid_operand_type(const ANeuralNetworksOperandType& t) {
    if (!is_known_type(t.type)) return false;
    if (is_scalar_type(t.type)) {
        return t.dimensionCount == 0 && t.scale == 0.0f && t.zeroPoint == 0;
    }
    switch (t.type) {
        case ANEURALNETWORKS_TENSOR_FLOAT32:
        case ANEURALNETWORKS_TENSOR_FLOAT16:
        case ANEURALNETWORKS_TENSOR_BOOL8:
        case ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL:
            // Per-channel tensors belong here because their scales are held separately, as
            // has_channel_quant shows, so the single scale must stay 0.
            return t.scale == 0.0f && t.zeroPoint == 0;
        case ANEURALNETWORKS_TENSOR_INT32:
            // Scale 0 suits plain integers, a positive one a quantised bias. A NaN scale fails
            // this comparison, as it does the others here.
            return t.scale >= 0.0f && t.zeroPoint == 0;
        case ANEURALNETWORKS_TENSOR_QUANT8_ASYMM:
            return t.scale > 0.0f && t.zeroPoint >= 0 && t.zeroPoint <= 255;
        default:
            // Reached by the remaining quantised tensor types, the 8-bit symmetric and the two
            // 16-bit ones.
            return t.scale > 0.0f;
    }
}

namespace {

constexpr int32_t kF32 = ANEURALNETWORKS_TENSOR_FLOAT32;
constexpr int32_t kF16 = ANEURALNETWORKS_TENSOR_FLOAT16;
constexpr int32_t kQ8 = ANEURALNETWORKS_TENSOR_QUANT8_ASYMM;
constexpr int32_t kPC = ANEURALNETWORKS_TENSOR_QUANT8_SYMM_PER_CHANNEL;
constexpr int32_t kI32 = ANEURALNETWORKS_INT32;
constexpr int32_t kBool = ANEURALNETWORKS_BOOL;
constexpr int32_t kTI32 = ANEURALNETWORKS_TENSOR_INT32;

// The types allowed for an operation's first input, and so for its output, which must match it.
bool is_main_type(int32_t t) { return t == kF32 || t == kF16 || t == kQ8; }

// A view for type lookups by input position. It holds references, so it must not outlive the model
// or the list, and it checks no bounds: test the input count before calling it. The range in all()
// excludes `to`, so all(1, 10, t) covers positions 1 to 9.
struct Sig {
    const ModelDesc& d;
    const std::vector<uint32_t>& in;
    int32_t type(size_t i) const { return d.operands[in[i]].type; }
    bool all(size_t from, size_t to, int32_t t) const {
        for (size_t i = from; i < to; ++i) {
            if (type(i) != t) return false;
        }
        return true;
    }
};

// Type and count rules per operation; BAD_DATA when the signature is not one
// the platform accepts.
bool signature_ok(const ModelDesc& d, int32_t op, const std::vector<uint32_t>& in,
                  const std::vector<uint32_t>& out) {
    if (out.size() != 1 || in.empty()) return false;
    const Sig s{d, in};
    const int32_t t = s.type(0);
    // Rejecting other types here lets the rules below compare against t alone.
    if (!is_main_type(t) || d.operands[out[0]].type != t) return false;
    const size_t n = in.size();
    // Quantised input needs a quantised filter, per-channel where permitted, and an int32 bias;
    // float input needs both in its own type. It reads positions 1 and 2, so each case tests n
    // before calling it.
    auto conv_weights_ok = [&](bool per_channel_allowed) {
        const int32_t f = s.type(1), b = s.type(2);
        if (t == kQ8) {
            return (f == kQ8 || (per_channel_allowed && f == kPC)) && b == kTI32;
        }
        return f == t && b == t;
    };
    switch (op) {
        case ANEURALNETWORKS_ADD:
            return n == 3 && s.type(1) == t && s.type(2) == kI32;
        case ANEURALNETWORKS_AVERAGE_POOL_2D:
        case ANEURALNETWORKS_MAX_POOL_2D:
            return (n == 10 || n == 11) && s.all(1, 10, kI32) && (n == 10 || s.type(10) == kBool);
        case ANEURALNETWORKS_CONV_2D:
            // Twelve inputs are refused because dilations come as a pair. These counts must agree
            // with the positions read_window uses: flag at 10, dilations at 11 and 12.
            return (n == 10 || n == 11 || n == 13) && conv_weights_ok(true) &&
                   s.all(3, 10, kI32) && (n < 11 || s.type(10) == kBool) &&
                   (n < 13 || s.all(11, 13, kI32));
        case ANEURALNETWORKS_DEPTHWISE_CONV_2D:
            // Same layout as CONV_2D, moved one place by the depth multiplier at position 9.
            return (n == 11 || n == 12 || n == 14) && conv_weights_ok(true) &&
                   s.all(3, 11, kI32) && (n < 12 || s.type(11) == kBool) &&
                   (n < 14 || s.all(12, 14, kI32));
        case ANEURALNETWORKS_GROUPED_CONV_2D:
            return n == 12 && conv_weights_ok(true) && s.all(3, 11, kI32) && s.type(11) == kBool;
        case ANEURALNETWORKS_FULLY_CONNECTED:
            return n == 4 && conv_weights_ok(false) && s.type(3) == kI32;
        case ANEURALNETWORKS_RELU:
        case ANEURALNETWORKS_RELU1:
        case ANEURALNETWORKS_RELU6:
        case ANEURALNETWORKS_LOGISTIC:
        case ANEURALNETWORKS_TANH:
            return n == 1;
        case ANEURALNETWORKS_RESHAPE:
            return n == 2 && s.type(1) == kTI32;
        case ANEURALNETWORKS_PRELU:
            return n == 2 && s.type(1) == t;
        default:
            return false;
    }
}

}  // namespace

// Indices are range-checked first because signature_ok looks operands up directly. Shapes and
// constants are not examined until finish_model.
int check_operation(const ModelDesc& d, int32_t type, const std::vector<uint32_t>& in,
                    const std::vector<uint32_t>& out) {
    for (uint32_t i : in) {
        if (i >= d.operands.size()) return ANEURALNETWORKS_BAD_DATA;
    }
    for (uint32_t i : out) {
        if (i >= d.operands.size()) return ANEURALNETWORKS_BAD_DATA;
    }
    return signature_ok(d, type, in, out) ? ANEURALNETWORKS_NO_ERROR : ANEURALNETWORKS_BAD_DATA;
}

// Looks at the type of the first input, so the operation must have one.
bool device_supports(const Device& device, const ModelDesc& d, const Operation& op) {
    const int32_t t = d.operands[op.inputs[0]].type;
    if ((t == kF32 && !device.f32) || (t == kF16 && !device.f16) || (t == kQ8 && !device.q8)) {
        return false;
    }
    // A type of -1 in a deny entry matches every input type: {CONV_2D, -1} refuses all
    // convolutions, whereas naming a type refuses only those whose first input has it.
    for (const auto& [code, type] : device.deny) {
        if (code == op.type && (type == -1 || type == t)) return false;
    }
    // The size test is needed since activations have a single input.
    if (op.inputs.size() > 1 && d.operands[op.inputs[1]].type == kPC && !device.per_channel) {
        return false;
    }
    return true;
}

namespace {

// Allows for float rounding with a tolerance relative to the smaller scale, plus a tiny absolute
// term. For an input scale of 0.5 and a filter scale of 0.25, a bias scale of 0.125 is expected;
// 0.1250001 passes and 0.125001 does not.
bool close_scale(float a, float b) {
    return std::fabs(double(a) - double(b)) <= 1e-6 * std::fmin(double(a), double(b)) + 1e-12;
}

// Checks the constants, shapes and quantisation of one operation and fills in
// the shape of its output.
int finish_operation(ModelDesc& d, const Operation& op) {
    auto& ops = d.operands;
    const Operand& in0 = ops[op.inputs[0]];
    Operand& out = ops[op.outputs[0]];
    const bool quant = in0.type == kQ8;
    // Every scalar parameter must be a constant.
    for (size_t i = 1; i < op.inputs.size(); ++i) {
        const Operand& p = ops[op.inputs[i]];
        if (is_scalar_type(p.type) && !p.is_constant()) return ANEURALNETWORKS_BAD_DATA;
    }
    // Inferred into a separate vector so the dimensions declared for the output can still be
    // compared with it.
    std::vector<uint32_t> shape;
    const int rc = infer_output_shape(d, op, &shape);
    if (rc != ANEURALNETWORKS_NO_ERROR) return rc;
    // No declared dimensions means any inferred shape is accepted. Otherwise the rank must agree
    // and zeros act as wildcards: [0, 112, 112, 8] accepts [1, 112, 112, 8].
    if (!out.dims.empty()) {
        if (out.dims.size() != shape.size()) return ANEURALNETWORKS_BAD_DATA;
        for (size_t i = 0; i < shape.size(); ++i) {
            if (out.dims[i] != 0 && out.dims[i] != shape[i]) return ANEURALNETWORKS_BAD_DATA;
        }
    }
    // Stored in the model so that later operations reading this operand start from a complete
    // shape.
    out.dims = shape;
    if (!quant) return ANEURALNETWORKS_NO_ERROR;
    switch (op.type) {
        case ANEURALNETWORKS_CONV_2D:
        case ANEURALNETWORKS_DEPTHWISE_CONV_2D:
        case ANEURALNETWORKS_GROUPED_CONV_2D:
        case ANEURALNETWORKS_FULLY_CONNECTED: {
            const Operand& f = ops[op.inputs[1]];
            const Operand& b = ops[op.inputs[2]];
            if (b.zero_point != 0) return ANEURALNETWORKS_BAD_DATA;
            if (f.type == kPC) {
                // The axis that counts output channels: last in a depthwise filter, [1, h, w,
                // out], and first in the others, [out, h, w, in]. The bias scale must be 0, as one
                // number cannot express a scale per channel.
                const uint32_t want_dim = op.type == ANEURALNETWORKS_DEPTHWISE_CONV_2D ? 3 : 0;
                if (!f.has_channel_quant || f.channel_dim != want_dim || b.scale != 0.0f) {
                    return ANEURALNETWORKS_BAD_DATA;
                }
            } else if (!close_scale(b.scale, in0.scale * f.scale)) {
                return ANEURALNETWORKS_BAD_DATA;
            }
            return ANEURALNETWORKS_NO_ERROR;
        }
        case ANEURALNETWORKS_RELU:
        case ANEURALNETWORKS_RELU1:
        case ANEURALNETWORKS_RELU6:
        case ANEURALNETWORKS_RESHAPE:
        case ANEURALNETWORKS_AVERAGE_POOL_2D:
        case ANEURALNETWORKS_MAX_POOL_2D:
            // Input and output must share one encoding, so scale and zero point are compared
            // exactly, without tolerance.
            return out.scale == in0.scale && out.zero_point == in0.zero_point
                       ? ANEURALNETWORKS_NO_ERROR
                       : ANEURALNETWORKS_BAD_DATA;
        case ANEURALNETWORKS_LOGISTIC:
            // The output encoding is fixed: codes 0 to 255 stand for 0 to 255/256. The scale is a
            // power of two and exact in float, so == is reliable.
            return out.scale == 1.0f / 256 && out.zero_point == 0 ? ANEURALNETWORKS_NO_ERROR
                                                                 : ANEURALNETWORKS_BAD_DATA;
        case ANEURALNETWORKS_TANH:
            // Code 0 stands for (0 - 128) / 128 = -1 and code 255 for 127/128.
            return out.scale == 1.0f / 128 && out.zero_point == 128 ? ANEURALNETWORKS_NO_ERROR
                                                                   : ANEURALNETWORKS_BAD_DATA;
        default:
            return ANEURALNETWORKS_NO_ERROR;
    }
}

}  // namespace

// Walks the operations once in the order they were added, so that order must already be a valid
// execution order. `defined` records which operands have a value so far, beginning with constants
// and model inputs. Output shapes are written along the way, so a failure can leave the earlier
// ones filled in.
int finish_model(ModelDesc& d) {
    auto& ops = d.operands;
    std::vector<char> defined(ops.size(), 0);
    for (size_t i = 0; i < ops.size(); ++i) {
        const Operand& o = ops[i];
        if (o.type == kPC && !o.has_channel_quant) return ANEURALNETWORKS_BAD_DATA;
        // Every input of the operations run here is required: an omitted value
        // (NoValue) defines nothing.
        if (o.is_constant()) defined[i] = 1;
        if (o.lifetime == Lifetime::ModelInput) {
            // Model inputs must have every dimension known.
            if (!is_scalar_type(o.type) && o.dims.empty()) return ANEURALNETWORKS_BAD_DATA;
            for (uint32_t dim : o.dims) {
                if (dim == 0) return ANEURALNETWORKS_BAD_DATA;
            }
            defined[i] = 1;
        }
    }
    for (const Operation& op : d.operations) {
        // Inputs are checked before the outputs are marked, which also catches an operation that
        // reads its own output.
        for (uint32_t i : op.inputs) {
            if (!defined[i]) return ANEURALNETWORKS_BAD_DATA;  // read before it is written
        }
        for (uint32_t i : op.outputs) {
            if (defined[i]) return ANEURALNETWORKS_BAD_DATA;  // written twice, or a constant
            defined[i] = 1;
        }
        // Must run within this loop: shape inference for the next operation depends on the
        // dimensions stored by this one.
        const int rc = finish_operation(d, op);
        if (rc != ANEURALNETWORKS_NO_ERROR) return rc;
    }
    // A constant or a model input also counts as defined, so either may serve as a model output.
    for (uint32_t i : d.outputs) {
        if (!defined[i]) return ANEURALNETWORKS_BAD_DATA;
    }
    return ANEURALNETWORKS_NO_ERROR;
}

}  // namespace nnsub
