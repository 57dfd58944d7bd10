// Runs a finished model on the CPU: every operation in order, on the caller's
// bound buffers, the model's constants and temporaries of its own.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <orvia_common/half_float.h>
#include "conv.h"
#include "objects.h"
#include "quant.h"
#include "shapes.h"

namespace nnsub {

using orvia::float_to_half;
using orvia::half_to_float;
namespace {

// Executes a model's operations one after another on the CPU. run_model maps every operand index
// to an address (constant, thread-local temporary or caller's buffer), then hands each operation
// to a kernel that reads its inputs and fills its first output. Elementwise kernels walk flat
// indices, with Broadcast supplying them where two shapes meet; pooling and convolution work in
// NHWC and are wrapped in transposes for NCHW. Quantised paths compute on uint8 codes with
// fixed-point multipliers, the others on floats through load and store.
size_t count_of(const std::vector<uint32_t>& dims) {
    size_t n = 1;
    for (uint32_t d : dims) n *= d;
    return n;
}


// NHWC <-> NCHW for operations given in the NCHW layout.
std::vector<uint8_t> to_nhwc(const uint8_t* src, const std::vector<uint32_t>& nchw, size_t es) {
    const size_t n = nchw[0], c = nchw[1], h = nchw[2], w = nchw[3];
    std::vector<uint8_t> dst(n * c * h * w * es);
    // Elements are moved as es raw bytes, so one routine serves every element type. For shape 1 x
    // 2 x 2 x 2, the element at ch 1, y 0, x 1 is number 5 in the source and number 3 in the
    // result.
    for (size_t b = 0; b < n; ++b)
        for (size_t ch = 0; ch < c; ++ch)
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w; ++x)
                    std::memcpy(&dst[(((b * h + y) * w + x) * c + ch) * es],
                                src + (((b * c + ch) * h + y) * w + x) * es, es);
    return dst;
}

// Inverse of to_nhwc. The dimensions are still passed in NCHW order, which here describes the
// destination, and dst must already have room for all elements.
void from_nhwc(const uint8_t* src, uint8_t* dst, const std::vector<uint32_t>& nchw, size_t es) {
    const size_t n = nchw[0], c = nchw[1], h = nchw[2], w = nchw[3];
    for (size_t b = 0; b < n; ++b)
        for (size_t ch = 0; ch < c; ++ch)
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w; ++x)
                    std::memcpy(dst + (((b * c + ch) * h + y) * w + x) * es,
                                &src[(((b * h + y) * w + x) * c + ch) * es], es);
}

void pool_run(bool is_max, const Window& w, const std::vector<uint32_t>& in_dims,
              const std::vector<uint32_t>& out_dims, const In& in, const Out& out) {
    // Both shapes must be in NHWC order; window_run has permuted them by now if the operation was
    // NCHW.
    const size_t n = in_dims[0], ih = in_dims[1], iw = in_dims[2], c = in_dims[3];
    const size_t oh = out_dims[1], ow = out_dims[2];
    const bool quant = in.op->type == ANEURALNETWORKS_TENSOR_QUANT8_ASYMM;
    int32_t lo = 0, hi = 255;
    // The limits are codes of the output operand, so its scale and zero point apply.
    if (quant) activation_range_u8(w.fuse, out.op->scale, out.op->zero_point, &lo, &hi);
    for (size_t b = 0; b < n; ++b)
        for (size_t oy = 0; oy < oh; ++oy)
            for (size_t ox = 0; ox < ow; ++ox)
                for (size_t ch = 0; ch < c; ++ch) {
                    // The window start may be negative inside the padding, and the end is taken
                    // from this unclipped start. With stride 2, padding 1 and kernel 3, output row
                    // 0 spans rows -1 to 1 and reads only rows 0 and 1; clipping the start first
                    // would wrongly add row 2.
                    const int64_t y0 = int64_t(oy) * w.stride_h - w.pad_top;
                    const int64_t x0 = int64_t(ox) * w.stride_w - w.pad_left;
                    const int64_t y1 = std::min<int64_t>(y0 + w.kernel_h, int64_t(ih));
                    const int64_t x1 = std::min<int64_t>(x0 + w.kernel_w, int64_t(iw));
                    float fbest = -std::numeric_limits<float>::infinity(), fsum = 0.0f;
                    // Zero is a valid start for the quantised maximum because uint8 codes cannot
                    // be lower.
                    int32_t qbest = 0, qsum = 0, count = 0;
                    for (int64_t y = std::max<int64_t>(y0, 0); y < y1; ++y)
                        for (int64_t x = std::max<int64_t>(x0, 0); x < x1; ++x) {
                            const size_t i = ((b * ih + size_t(y)) * iw + size_t(x)) * c + ch;
                            if (quant) {
                                qbest = std::max<int32_t>(qbest, in.data[i]);
                                qsum += in.data[i];
                            } else {
                                const float v = load(in, i);
                                fbest = std::max(fbest, v);
                                fsum += v;
                            }
                            // Counts only the cells inside the input, so padding does not pull an
                            // average towards zero: a corner window covering 4 of 9 cells divides
                            // by 4.
                            ++count;
                        }
                    const size_t oi = ((b * oh + oy) * ow + ox) * c + ch;
                    if (quant) {
                        // Adding half the count rounds to nearest: a sum of 10 over 4 cells gives
                        // 12 / 4 = 3, where plain division would give 2. Codes are passed on
                        // without rescaling, which relies on input and output sharing scale and
                        // zero point.
                        int32_t v = is_max ? qbest : count ? (qsum + count / 2) / count : 0;
                        out.data[oi] = uint8_t(std::min(hi, std::max(lo, v)));
                    } else {
                        const float v = is_max ? fbest : count ? fsum / float(count) : 0.0f;
                        store(out, oi, activate(w.fuse, v));
                    }
                }
}

// Index of an operand element for a position of the broadcast output.
struct Broadcast {
    // Strides count elements, one per output axis. A stride of 0 makes an operand repeat along
    // that axis.
    std::vector<size_t> out_dims, a_strides, b_strides;
    explicit Broadcast(const std::vector<uint32_t>& out, const std::vector<uint32_t>& a,
                       const std::vector<uint32_t>& b) {
        out_dims.assign(out.begin(), out.end());
        a_strides = strides(out, a);
        b_strides = strides(out, b);
    }
    static std::vector<size_t> strides(const std::vector<uint32_t>& out,
                                       const std::vector<uint32_t>& in) {
        // Axes that the operand lacks keep stride 0 and so repeat it.
        std::vector<size_t> s(out.size(), 0);
        size_t stride = 1;
        // Shapes are aligned at their last axis, so the operand's rank must not exceed the
        // output's. For output 2 x 3 x 4 and operand 3 x 1 the strides become 0, 1, 0: the operand
        // moves only along the middle axis.
        for (size_t k = 0; k < in.size(); ++k) {
            const size_t i = in.size() - 1 - k;
            const size_t o = out.size() - 1 - k;
            s[o] = in[i] == 1 ? 0 : stride;
            stride *= in[i];
        }
        return s;
    }
    template <typename Fn>
    void each(Fn fn) const {
        // An empty shape counts as one element, so a scalar still gets one call; a dimension of 0
        // gives none.
        const size_t total = count_of(std::vector<uint32_t>(out_dims.begin(), out_dims.end()));
        std::vector<size_t> idx(out_dims.size(), 0);
        for (size_t flat = 0; flat < total; ++flat) {
            size_t ai = 0, bi = 0;
            for (size_t k = 0; k < idx.size(); ++k) {
                ai += idx[k] * a_strides[k];
                bi += idx[k] * b_strides[k];
            }
            fn(flat, ai, bi);
            // Advances the position like an odometer, last axis fastest, to stay in step with
            // flat. In a 2 x 3 output, position (0, 2) rolls over to (1, 0).
            for (size_t k = idx.size(); k-- > 0;) {
                if (++idx[k] < out_dims[k]) break;
                idx[k] = 0;
            }
        }
    }
};

void add_run(const In& a, const In& b, const Out& out, int32_t fuse) {
    const Broadcast bc(out.op->dims, a.op->dims, b.op->dims);
    // The type of the first operand picks the path for both, so the two must have the same type.
    if (a.op->type != ANEURALNETWORKS_TENSOR_QUANT8_ASYMM) {
        bc.each([&](size_t o, size_t ai, size_t bi) {
            store(out, o, activate(fuse, load(a, ai) + load(b, bi)));
        });
        return;
    }
    // Codes are scaled up by 2^20 to keep fractional bits through the rescaling. The largest
    // difference, 255, becomes 267386880, which still fits in int32.
    const int left_shift = 20;
    // Dividing by twice the larger scale keeps both input multipliers at or below one half, so the
    // sum of the two rescaled terms cannot overflow.
    const double twice_max = 2.0 * std::max(a.op->scale, b.op->scale);
    int32_t m1, m2, mo;
    int s1, s2, so;
    quantize_multiplier(a.op->scale / twice_max, &m1, &s1);
    quantize_multiplier(b.op->scale / twice_max, &m2, &s2);
    // Takes the 2^20 back out while converting to the output scale. With scales 0.5 and 0.25,
    // output scale 0.5 and code differences 10 and 8, the terms are 5 x 2^20 and 2 x 2^20; the
    // final multiplier turns their sum into 14, which is 7.0 at scale 0.5.
    quantize_multiplier(twice_max / ((1 << left_shift) * double(out.op->scale)), &mo, &so);
    int32_t lo, hi;
    activation_range_u8(fuse, out.op->scale, out.op->zero_point, &lo, &hi);
    bc.each([&](size_t o, size_t ai, size_t bi) {
        // Multiplies instead of shifting because the difference from the zero point may be
        // negative.
        const int32_t x1 = (int32_t(a.data[ai]) - a.op->zero_point) * (1 << left_shift);
        const int32_t x2 = (int32_t(b.data[bi]) - b.op->zero_point) * (1 << left_shift);
        const int32_t sum = multiply_by_quantized_multiplier(x1, m1, s1) +
                            multiply_by_quantized_multiplier(x2, m2, s2);
        const int32_t v = multiply_by_quantized_multiplier(sum, mo, so) + out.op->zero_point;
        out.data[o] = uint8_t(std::min(hi, std::max(lo, v)));
    });
}

void prelu_run(const In& x, const In& alpha, const Out& out) {
    const Broadcast bc(out.op->dims, x.op->dims, alpha.op->dims);
    if (x.op->type != ANEURALNETWORKS_TENSOR_QUANT8_ASYMM) {
        bc.each([&](size_t o, size_t xi, size_t ai) {
            const float v = load(x, xi);
            store(out, o, v >= 0.0f ? v : v * load(alpha, ai));
        });
        return;
    }
    int32_t mp, mn;
    int sp, sn;
    quantize_multiplier(double(x.op->scale) / out.op->scale, &mp, &sp);
    // The negative branch multiplies two codes, so both scales enter its multiplier; the positive
    // branch only converts from input to output scale.
    quantize_multiplier(double(x.op->scale) * alpha.op->scale / out.op->scale, &mn, &sn);
    bc.each([&](size_t o, size_t xi, size_t ai) {
        const int32_t v = int32_t(x.data[xi]) - x.op->zero_point;
        int32_t r;
        if (v >= 0) {
            r = multiply_by_quantized_multiplier(v, mp, sp);
        } else {
            // With input scale 0.5, alpha scale 0.25 and output scale 0.5, the multiplier is 0.25.
            // A difference of -8 times an alpha difference of 2 gives -16, and so -4, which is
            // -2.0 in real terms.
            r = multiply_by_quantized_multiplier(
                v * (int32_t(alpha.data[ai]) - alpha.op->zero_point), mn, sn);
        }
        r += out.op->zero_point;
        out.data[o] = uint8_t(std::min(255, std::max(0, r)));
    });
}

void unary_run(int32_t code, const In& in, const Out& out) {
    const size_t n = count_of(in.op->dims);
    if (in.op->type != ANEURALNETWORKS_TENSOR_QUANT8_ASYMM) {
        for (size_t i = 0; i < n; ++i) {
            const float v = load(in, i);
            float r;
            switch (code) {
                // The numbers 1, 2 and 3 are the fuse codes for the same three clamps, so
                // standalone and fused activations share one implementation.
                case ANEURALNETWORKS_RELU: r = activate(1, v); break;
                case ANEURALNETWORKS_RELU1: r = activate(2, v); break;
                case ANEURALNETWORKS_RELU6: r = activate(3, v); break;
                case ANEURALNETWORKS_LOGISTIC: r = 1.0f / (1.0f + std::exp(-v)); break;
                default: r = std::tanh(v); break;
            }
            store(out, i, r);
        }
        return;
    }
    const float s = in.op->scale;
    const int32_t z = in.op->zero_point;
    int32_t lo = 0, hi = 255;
    // The limits come from the input's scale and zero point, as the codes are copied through
    // unchanged apart from clamping. With scale 0.05 and zero point 10, RELU6 keeps codes 10 to
    // 130.
    if (code == ANEURALNETWORKS_RELU) activation_range_u8(1, s, z, &lo, &hi);
    if (code == ANEURALNETWORKS_RELU1) activation_range_u8(2, s, z, &lo, &hi);
    if (code == ANEURALNETWORKS_RELU6) activation_range_u8(3, s, z, &lo, &hi);
    for (size_t i = 0; i < n; ++i) {
        const int32_t q = in.data[i];
        int32_t r;
        if (code == ANEURALNETWORKS_LOGISTIC || code == ANEURALNETWORKS_TANH) {
            // The output ranges are fixed by the platform: 1/256 with zero point 0
            // for the logistic, 1/128 with zero point 128 for tanh.
            const double x = double(q - z) * s;
            r = code == ANEURALNETWORKS_LOGISTIC
                    ? int32_t(std::lround(256.0 / (1.0 + std::exp(-x))))
                    : int32_t(std::lround(128.0 * std::tanh(x))) + 128;
        } else {
            r = std::min(hi, std::max(lo, q));
        }
        // The clamp matters at the top end: a logistic near 1 rounds to 256 and a tanh near 1 to
        // 128 + 128 = 256, and both would wrap to 0 in a byte.
        out.data[i] = uint8_t(std::min(255, std::max(0, r)));
    }
}

int window_run(const ModelDesc& d, const Operation& op, const In& in0, const Out& out,
               const std::vector<In>& ins) {
    const Window w = read_window(d, op);
    const size_t es = element_size(in0.op->type);
    // Work in NHWC; an NCHW operation is transposed on the way in and out.
    std::vector<uint32_t> in_dims = in0.op->dims, out_dims = out.op->dims;
    // Declared at function scope because src and dst may point into these buffers until the result
    // is copied back.
    std::vector<uint8_t> in_nhwc, out_nhwc;
    In src = in0;
    // Copies, because the permuted shape must not be written into the shared model description.
    // They carry scale and zero point along for the quantised kernels.
    Operand src_op = *in0.op, dst_op = *out.op;
    Out dst = out;
    if (w.nchw) {
        in_nhwc = to_nhwc(in0.data, in_dims, es);
        // Moves the channel axis last: 1 x 8 x 32 x 64 becomes 1 x 32 x 64 x 8.
        in_dims = {in_dims[0], in_dims[2], in_dims[3], in_dims[1]};
        out_dims = {out_dims[0], out_dims[2], out_dims[3], out_dims[1]};
        src_op.dims = in_dims;
        dst_op.dims = out_dims;
        out_nhwc.resize(count_of(out_dims) * es);
        src = {&src_op, in_nhwc.data()};
        dst = {&dst_op, out_nhwc.data()};
    }
    if (op.type == ANEURALNETWORKS_AVERAGE_POOL_2D || op.type == ANEURALNETWORKS_MAX_POOL_2D) {
        pool_run(op.type == ANEURALNETWORKS_MAX_POOL_2D, w, in_dims, out_dims, src, dst);
    } else {
        ConvGeometry g{};
        g.batch = in_dims[0];
        g.in_h = in_dims[1];
        g.in_w = in_dims[2];
        g.in_c = in_dims[3];
        g.out_h = out_dims[1];
        g.out_w = out_dims[2];
        g.out_c = out_dims[3];
        g.depthwise = op.type == ANEURALNETWORKS_DEPTHWISE_CONV_2D;
        // Depthwise is the extreme case of grouping, with one group per input channel; a plain
        // convolution is a single group.
        g.groups = g.depthwise ? g.in_c
                               : op.type == ANEURALNETWORKS_GROUPED_CONV_2D ? size_t(w.groups) : 1;
        g.depth_multiplier = size_t(w.depth_multiplier);
        g.w = w;
        // Only the first input and the output are transposed. Filter and bias are passed on as the
        // model gave them, whatever the layout flag says.
        conv_run(g, src, ins[1], ins[2], dst);
    }
    // The kernel wrote to the scratch buffer, so without this step the caller's output would stay
    // untouched. The shape comes from the original operand, still in NCHW order.
    if (w.nchw) from_nhwc(out_nhwc.data(), out.data, out.op->dims, es);
    return ANEURALNETWORKS_NO_ERROR;
}

// Runs the layer as a convolution over a 1 x 1 image, which reuses the arithmetic of conv_run.
int fully_connected_run(const ModelDesc& d, const Operation& op, const std::vector<In>& ins,
                        const Out& out) {
    ConvGeometry g{};
    const auto& wd = ins[1].op->dims;
    // Batch comes from the output and depth from the weights, so the input's own shape is not
    // consulted. Weights of 10 x 64 with an output of 2 x 10 read the input as 2 rows of 64
    // values, however its dimensions group them.
    g.batch = out.op->dims[0];
    g.in_h = g.in_w = g.out_h = g.out_w = 1;
    g.in_c = wd[1];
    g.out_c = wd[0];
    g.groups = 1;
    g.depth_multiplier = 1;
    g.w.fuse = scalar_i32(d, op.inputs[3]);
    conv_run(g, ins[0], ins[1], ins[2], out);
    return ANEURALNETWORKS_NO_ERROR;
}

}  // namespace

// The bindings must be in the order of d.inputs and d.outputs and match them in number; their
// lengths are not checked again here.
int run_model(const ModelDesc& d, const std::vector<Binding>& inputs,
              const std::vector<Binding>& outputs) {
    // Where each operand's bytes live during this run.
    std::vector<const uint8_t*> src(d.operands.size(), nullptr);
    // Stays null for constants and model inputs, which have no writable address in this run.
    std::vector<uint8_t*> dst(d.operands.size(), nullptr);
    // Temporaries stay with the thread from run to run. Every operation writes
    // the whole of its output, so nothing needs clearing.
    thread_local std::vector<Scratch<uint8_t>> temps;
    // The list only grows, so a thread that alternates between models keeps the slots of the
    // larger one. Being per thread, the temporaries of runs on different threads do not collide.
    if (temps.size() < d.operands.size()) temps.resize(d.operands.size());
    for (size_t i = 0; i < d.operands.size(); ++i) {
        const Operand& o = d.operands[i];
        if (o.is_constant()) {
            src[i] = o.const_data();
        } else if (o.lifetime == Lifetime::Temporary) {
            // Asks for at least one byte so that an operand of size 0 does not turn into an empty
            // request.
            src[i] = dst[i] = temps[i].get(std::max<size_t>(1, operand_bytes(o)));
        }
    }
    for (size_t k = 0; k < d.inputs.size(); ++k) {
        src[d.inputs[k]] = static_cast<const uint8_t*>(inputs[k].in);
    }
    for (size_t k = 0; k < d.outputs.size(); ++k) {
        dst[d.outputs[k]] = static_cast<uint8_t*>(outputs[k].out);
        // An output can also feed a later operation, so it needs a read address too.
        src[d.outputs[k]] = dst[d.outputs[k]];
    }
    // Operations run in the order in which the description lists them; a producer must come before
    // its consumers, or they would read stale bytes from a temporary.
    for (const Operation& op : d.operations) {
        std::vector<In> ins;
        // Omitted operands arrive with null data, so a kernel has to know which of its inputs may
        // be absent.
        for (uint32_t i : op.inputs) ins.push_back({&d.operands[i], src[i]});
        const Out out{&d.operands[op.outputs[0]], dst[op.outputs[0]]};
        // Covers the output and the first input only. A failure here can come after earlier
        // operations have already written to caller buffers.
        if (!out.data || !ins[0].data) return ANEURALNETWORKS_OP_FAILED;
        switch (op.type) {
            case ANEURALNETWORKS_ADD:
                add_run(ins[0], ins[1], out, scalar_i32(d, op.inputs[2]));
                break;
            case ANEURALNETWORKS_PRELU:
                prelu_run(ins[0], ins[1], out);
                break;
            case ANEURALNETWORKS_RESHAPE:
                // memmove instead of memcpy because input and output may overlap, for instance
                // when the caller binds the same buffer to both.
                std::memmove(out.data, ins[0].data, operand_bytes(*out.op));
                break;
            case ANEURALNETWORKS_FULLY_CONNECTED:
                fully_connected_run(d, op, ins, out);
                break;
            case ANEURALNETWORKS_AVERAGE_POOL_2D:
            case ANEURALNETWORKS_MAX_POOL_2D:
            case ANEURALNETWORKS_CONV_2D:
            case ANEURALNETWORKS_DEPTHWISE_CONV_2D:
            case ANEURALNETWORKS_GROUPED_CONV_2D:
                window_run(d, op, ins[0], out, ins);
                break;
            // Everything without a case of its own ends in unary_run, so a new kind of operation
            // needs its case above.
            default:
                unary_run(op.type, ins[0], out);
                break;
        }
    }
    return ANEURALNETWORKS_NO_ERROR;
}

}  // namespace nnsub
