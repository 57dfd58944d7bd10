/*
 * Works out the output shape of an operation from the model's operand records and the constant
 * parameters stored in them. infer_output_shape is the entry: it refuses zero dimensions in the
 * first input, settles elementwise, activation, fully connected and reshape operations itself, and
 * passes convolutions and pools to window_shape. That helper collects parameters through
 * read_window and sizes height and width separately with window_out. Input positions are indexed
 * directly, so the counts and types must already have passed check_operation. A shape is
 * meaningful only with ANEURALNETWORKS_NO_ERROR, since some failures leave it partly filled.
 */
#include "shapes.h"

#include <cstring>

namespace nnsub {

// Gives 0 when there is no constant data, which looks the same as a stored 0. finish_operation
// turns away non-constant scalars before it asks for a shape, so the fallback does not stand in
// for a real parameter there. The copy through memcpy works for bytes at any alignment.
int32_t scalar_i32(const ModelDesc& d, uint32_t index) {
    int32_t v = 0;
    const uint8_t* p = d.operands[index].const_data();
    if (p) std::memcpy(&v, p, 4);
    return v;
}

bool scalar_bool(const ModelDesc& d, uint32_t index) {
    const uint8_t* p = d.operands[index].const_data();
    return p && *p != 0;
}

Window read_window(const ModelDesc& d, const Operation& op) {
    Window w;
    const auto& in = op.inputs;
    const size_t n = in.size();
    // Six scalars in a row, starting at `at`: left, right, top, bottom, stride width, stride
    // height. Pools start at 1, after their one tensor; convolutions start at 3, after input,
    // filter and bias.
    auto pads = [&](size_t at) {
        w.pad_left = scalar_i32(d, in[at]);
        w.pad_right = scalar_i32(d, in[at + 1]);
        w.pad_top = scalar_i32(d, in[at + 2]);
        w.pad_bottom = scalar_i32(d, in[at + 3]);
        w.stride_w = scalar_i32(d, in[at + 4]);
        w.stride_h = scalar_i32(d, in[at + 5]);
    };
    switch (op.type) {
        case ANEURALNETWORKS_AVERAGE_POOL_2D:
        case ANEURALNETWORKS_MAX_POOL_2D:
            pads(1);
            w.kernel_w = scalar_i32(d, in[7]);
            w.kernel_h = scalar_i32(d, in[8]);
            w.fuse = scalar_i32(d, in[9]);
            // The count is tested first, so the ten-input form never touches in[10] and stays
            // NHWC.
            w.nchw = n > 10 && scalar_bool(d, in[10]);
            break;
        case ANEURALNETWORKS_CONV_2D:
            pads(3);
            w.fuse = scalar_i32(d, in[9]);
            w.nchw = n > 10 && scalar_bool(d, in[10]);
            // Both dilations follow the layout flag, so they exist only with 13 inputs; shorter
            // forms keep the default of 1.
            if (n > 12) {
                w.dilation_w = scalar_i32(d, in[11]);
                w.dilation_h = scalar_i32(d, in[12]);
            }
            break;
        case ANEURALNETWORKS_DEPTHWISE_CONV_2D:
            pads(3);
            // The multiplier takes position 9 and pushes the fuse code, layout flag and dilations
            // one place further than in CONV_2D.
            w.depth_multiplier = scalar_i32(d, in[9]);
            w.fuse = scalar_i32(d, in[10]);
            w.nchw = n > 11 && scalar_bool(d, in[11]);
            if (n > 13) {
                w.dilation_w = scalar_i32(d, in[12]);
                w.dilation_h = scalar_i32(d, in[13]);
            }
            break;
        case ANEURALNETWORKS_GROUPED_CONV_2D:
            pads(3);
            w.groups = scalar_i32(d, in[9]);
            w.fuse = scalar_i32(d, in[10]);
            // No count test here: the signature demands exactly 12 inputs, so the layout flag is
            // present.
            w.nchw = scalar_bool(d, in[11]);
            break;
        default:
            break;
    }
    if (op.type == ANEURALNETWORKS_CONV_2D || op.type == ANEURALNETWORKS_DEPTHWISE_CONV_2D ||
        op.type == ANEURALNETWORKS_GROUPED_CONV_2D) {
        // The filter keeps height at index 1 and width at index 2 whatever nchw says; the flag
        // affects only input and output. A filter of another rank leaves the kernel at 1 and is
        // refused later in window_shape.
        const auto& f = d.operands[in[1]].dims;
        if (f.size() == 4) {
            w.kernel_h = int32_t(f[1]);
            w.kernel_w = int32_t(f[2]);
        }
    }
    return w;
}

int64_t window_out(int64_t in, int32_t kernel, int32_t dilation, int32_t stride, int32_t pad_a,
                   int32_t pad_b) {
    // The dilated kernel covers this many input cells. With in 8, kernel 3, dilation 2, stride 2
    // and padding 1 + 1, extent is 5, span is 8 + 2 - 5 = 5, and the result is 5 / 2 + 1 = 3, the
    // leftover cell being dropped.
    const int64_t extent = int64_t(kernel - 1) * dilation + 1;
    const int64_t span = in + pad_a + pad_b - extent;
    // A negative span must be caught before dividing: division truncates toward zero, so -1 / 2 +
    // 1 would report one output cell where none fits.
    if (span < 0 || stride <= 0) return 0;
    return span / stride + 1;
}

// Shapes are aligned at their last dimension and the shorter one is padded with leading 1s: [2, 3,
// 4] with [3, 1] is treated as [1, 3, 1] and gives [2, 3, 4]. `out` is overwritten before the
// inputs are read, so it must not be the same vector as either.
bool broadcast_shape(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                     std::vector<uint32_t>* out) {
    const size_t rank = a.size() > b.size() ? a.size() : b.size();
    out->assign(rank, 1);
    for (size_t i = 0; i < rank; ++i) {
        const uint32_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const uint32_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1) return false;
        (*out)[i] = da == 1 ? db : da;
    }
    return true;
}

namespace {

int window_shape(const ModelDesc& d, const Operation& op, std::vector<uint32_t>* shape) {
    const auto& in = d.operands[op.inputs[0]].dims;
    if (in.size() != 4) return ANEURALNETWORKS_BAD_DATA;
    const Window w = read_window(d, op);
    // Comes before any size is computed, so window_out gets positive kernels, strides and
    // dilations. Groups and the depth multiplier are checked further down, where they apply.
    if (w.pad_left < 0 || w.pad_right < 0 || w.pad_top < 0 || w.pad_bottom < 0 ||
        w.stride_w < 1 || w.stride_h < 1 || w.dilation_w < 1 || w.dilation_h < 1 ||
        w.kernel_w < 1 || w.kernel_h < 1 || w.fuse < 0 || w.fuse > 3) {
        return ANEURALNETWORKS_BAD_DATA;
    }
    const uint32_t batch = in[0];
    const uint32_t height = w.nchw ? in[2] : in[1];
    const uint32_t width = w.nchw ? in[3] : in[2];
    const uint32_t channels = w.nchw ? in[1] : in[3];
    uint32_t out_c = channels;
    if (op.type != ANEURALNETWORKS_AVERAGE_POOL_2D && op.type != ANEURALNETWORKS_MAX_POOL_2D) {
        const auto& f = d.operands[op.inputs[1]].dims;
        const auto& b = d.operands[op.inputs[2]].dims;
        if (f.size() != 4 || b.size() != 1) return ANEURALNETWORKS_BAD_DATA;
        if (op.type == ANEURALNETWORKS_CONV_2D) {
            if (f[3] != channels) return ANEURALNETWORKS_BAD_DATA;
            out_c = f[0];
        } else if (op.type == ANEURALNETWORKS_DEPTHWISE_CONV_2D) {
            // The multiplier is tested for being positive before the cast, which would turn a
            // negative value into a huge one. With 8 channels and multiplier 2 the filter must
            // have f[3] = 16, which is also the output depth.
            if (f[0] != 1 || w.depth_multiplier < 1 ||
                f[3] != channels * uint32_t(w.depth_multiplier)) {
                return ANEURALNETWORKS_BAD_DATA;
            }
            out_c = f[3];
        } else {  // grouped
            const uint32_t g = uint32_t(w.groups);
            // groups < 1 has to stay first, since it shields the modulo from a zero divisor. With
            // 8 channels and 2 groups, each filter sees f[3] = 4 channels, and f[0] must split
            // evenly between the groups.
            if (w.groups < 1 || channels % g != 0 || f[0] % g != 0 || f[3] != channels / g) {
                return ANEURALNETWORKS_BAD_DATA;
            }
            out_c = f[0];
        }
        // One bias value per output channel.
        if (b[0] != out_c) return ANEURALNETWORKS_BAD_DATA;
    }
    const int64_t oh =
        window_out(height, w.kernel_h, w.dilation_h, w.stride_h, w.pad_top, w.pad_bottom);
    const int64_t ow =
        window_out(width, w.kernel_w, w.dilation_w, w.stride_w, w.pad_left, w.pad_right);
    if (oh < 1 || ow < 1) return ANEURALNETWORKS_BAD_DATA;
    if (w.nchw) {
        *shape = {batch, out_c, uint32_t(oh), uint32_t(ow)};
    } else {
        *shape = {batch, uint32_t(oh), uint32_t(ow), out_c};
    }
    return ANEURALNETWORKS_NO_ERROR;
}

}  // namespace

int infer_output_shape(const ModelDesc& d, const Operation& op, std::vector<uint32_t>* shape) {
    const auto& in = d.operands[op.inputs[0]].dims;
    // A zero dimension marks a size not yet known, and no output can be computed from it.
    for (uint32_t dim : in) {
        if (dim == 0) return ANEURALNETWORKS_BAD_DATA;
    }
    switch (op.type) {
        case ANEURALNETWORKS_ADD:
        case ANEURALNETWORKS_PRELU: {
            // PRELU has just two inputs, so position 2 may be read for ADD only.
            if (op.type == ANEURALNETWORKS_ADD) {
                const int32_t fuse = scalar_i32(d, op.inputs[2]);
                if (fuse < 0 || fuse > 3) return ANEURALNETWORKS_BAD_DATA;
            }
            const auto& b = d.operands[op.inputs[1]].dims;
            if (in.empty() || b.empty()) return ANEURALNETWORKS_BAD_DATA;
            if (!broadcast_shape(in, b, shape)) return ANEURALNETWORKS_BAD_DATA;
            return ANEURALNETWORKS_NO_ERROR;
        }
        case ANEURALNETWORKS_AVERAGE_POOL_2D:
        case ANEURALNETWORKS_MAX_POOL_2D:
        case ANEURALNETWORKS_CONV_2D:
        case ANEURALNETWORKS_DEPTHWISE_CONV_2D:
        case ANEURALNETWORKS_GROUPED_CONV_2D:
            return window_shape(d, op, shape);
        case ANEURALNETWORKS_FULLY_CONNECTED: {
            const auto& w = d.operands[op.inputs[1]].dims;
            const auto& b = d.operands[op.inputs[2]].dims;
            const int32_t fuse = scalar_i32(d, op.inputs[3]);
            if (w.size() != 2 || b.size() != 1 || b[0] != w[0] || in.size() < 2 || fuse < 0 ||
                fuse > 3 || w[1] == 0) {
                return ANEURALNETWORKS_BAD_DATA;
            }
            uint64_t count = 1;
            for (uint32_t dim : in) count *= dim;
            // The input is flattened into rows of w[1] values, whatever its own leading dimension.
            // An input of [2, 4, 8] with weights [16, 32] holds 64 values, giving 64 / 32 = 2 rows
            // and the shape [2, 16].
            if (count % w[1] != 0) return ANEURALNETWORKS_BAD_DATA;
            *shape = {uint32_t(count / w[1]), w[0]};
            return ANEURALNETWORKS_NO_ERROR;
        }
        case ANEURALNETWORKS_RELU:
        case ANEURALNETWORKS_RELU1:
        case ANEURALNETWORKS_RELU6:
        case ANEURALNETWORKS_LOGISTIC:
        case ANEURALNETWORKS_TANH:
            if (in.empty()) return ANEURALNETWORKS_BAD_DATA;
            *shape = in;
            return ANEURALNETWORKS_NO_ERROR;
        case ANEURALNETWORKS_RESHAPE: {
            const Operand& s = d.operands[op.inputs[1]];
            // The target shape is read right here, so it must be a constant rather than a value
            // supplied at execution.
            if (!s.is_constant() || s.dims.size() != 1) return ANEURALNETWORKS_BAD_DATA;
            uint64_t count = 1;
            for (uint32_t dim : in) count *= dim;
            const uint8_t* p = s.const_data();
            uint64_t known = 1;
            int unknown = -1;
            shape->assign(s.dims[0], 0);
            for (uint32_t i = 0; i < s.dims[0]; ++i) {
                int32_t v;
                std::memcpy(&v, p + 4 * i, 4);
                // Only the first -1 is accepted as the size to derive; a second -1, a 0 or another
                // negative value falls through to the error.
                if (v == -1 && unknown < 0) {
                    unknown = int(i);
                } else if (v > 0) {
                    (*shape)[i] = uint32_t(v);
                    known *= uint32_t(v);
                } else {
                    return ANEURALNETWORKS_BAD_DATA;
                }
            }
            if (unknown >= 0) {
                // For input [2, 3, 4] and target [4, -1], count is 24 and known is 4, so the open
                // dimension becomes 6. The zero test protects the modulo should the product of
                // sizes wrap round to 0.
                if (known == 0 || count % known != 0) return ANEURALNETWORKS_BAD_DATA;
                (*shape)[unknown] = uint32_t(count / known);
            } else if (known != count) {
                return ANEURALNETWORKS_BAD_DATA;
            }
            return ANEURALNETWORKS_NO_ERROR;
        }
        default:
            return ANEURALNETWORKS_BAD_DATA;
    }
}

}  // namespace nnsub
