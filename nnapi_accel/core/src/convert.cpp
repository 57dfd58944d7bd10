// Element conversion and quantisation behind the converting constructors of
// NNAPITensor: a source of one element type becomes the tensor's data in its
// target type, run once per constant while a model is built.
#include <cmath>
#include <orvia_common/half_float.h>
#include <cstring>
#include <limits>

#include "log.h"
#include "onnx.pb.h"
#include "tensor.h"

namespace QIV {

using orvia::double_to_half;
using orvia::half_to_float;

// What the conversion writes into a tensor under construction.
struct ConversionAccess {
    // The buffer and its length in bytes are replaced together, and the tensor takes the buffer
    // over by move. Converters call this last, so a conversion that is refused halfway never
    // installs a partly filled buffer.
    static void set(NNAPITensor& t, std::shared_ptr<uint8_t[]> data, size_t length) {
        t.data_ = std::move(data);
        t.data_length_ = length;
    }
    static std::vector<float>& scales(NNAPITensor& t) { return t.scales_; }
    static int32_t& zero_point(NNAPITensor& t) { return t.zero_point_; }
    static int32_t& channel_dim(NNAPITensor& t) { return t.channel_dim_; }
};

namespace {

constexpr float kInv255f = 0.003921568859368563f;      // nearest float to 1/255
constexpr double kInv255d = 0.00392156862745098;        // nearest double to 1/255
constexpr float kInv127_5f = 0.007843137718737125f;     // nearest float to 1/127.5

// Converting an out-of-range floating value to an integer is undefined in C++, so the range is
// tested first. The upper test is >= because 2147483648 itself does not fit, the lower one is
// strict because -2147483648 does. For example, 3e9 gives 2147483647, -2.7 gives -2 and
// not-a-number gives 0.
int32_t trunc_i32(double v) {
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    if (t >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (t < -2147483648.0) return std::numeric_limits<int32_t>::min();
    return int32_t(t);
}

// Works like trunc_i32 with 64-bit limits. The bound is written as 2^63 because the largest
// int64_t has no exact double; the nearest double is 2^63, which is already one too large to
// convert.
int64_t trunc_i64(double v) {
    if (std::isnan(v)) return 0;
    const double t = std::trunc(v);
    if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (t < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(t);
}

// Rounded quantised value, saturated to 32 bits (not-a-number gives 0).
int32_t round_q(double q, bool toward_zero) {
    // std::round takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3, while
    // toward_zero gives 2 and -2. The constructor with a source type passes false, the one reading
    // a TensorProto passes true.
    return trunc_i32(toward_zero ? std::trunc(q) : std::round(q));
}

// How each source element type is read and treated. `value` is the value the
// per-tensor minimum and maximum see (single precision), `magnitude` what the
// per-channel search sees, `work` the value quantised in the working precision.
struct SrcFloat {
    using T = float;
    // kFloating selects the sign test that per_tensor applies to a single value; kDouble selects
    // double instead of single precision for the quantising arithmetic.
    static constexpr bool kFloating = true, kDouble = false;
    static float value(T x) { return x; }
    static float magnitude(T x) { return std::fabs(x); }
    static float work(T x) { return x; }
    static int32_t to_i32(T x) { return trunc_i32(x); }
    static int64_t to_i64(T x) { return trunc_i64(x); }
    static float to_f32(T x) { return x; }
    static double to_f64(T x) { return x; }
    static uint16_t to_f16(T x) { return double_to_half(x); }
};

struct SrcDouble {
    using T = double;
    static constexpr bool kFloating = true, kDouble = true;
    // The range search sees the value narrowed to single precision although work() keeps the full
    // double, so the scale comes from float extremes and the elements are then quantised in
    // double.
    static float value(T x) { return float(x); }
    static float magnitude(T x) { return std::fabs(float(x)); }
    static double work(T x) { return x; }
    static int32_t to_i32(T x) { return trunc_i32(x); }
    static int64_t to_i64(T x) { return trunc_i64(x); }
    static float to_f32(T x) { return float(x); }
    static double to_f64(T x) { return x; }
    static uint16_t to_f16(T x) { return double_to_half(x); }
};

// T holds the bit pattern of a half, not a number, so arithmetic must go through half_to_float
// first. Only to_f16 passes the bits on untouched, which makes half to half an exact copy.
struct SrcHalf {
    using T = uint16_t;
    static constexpr bool kFloating = true, kDouble = false;
    static float value(T x) { return half_to_float(x); }
    static float magnitude(T x) { return std::fabs(half_to_float(x)); }
    static float work(T x) { return half_to_float(x); }
    static int32_t to_i32(T x) { return trunc_i32(half_to_float(x)); }
    static int64_t to_i64(T x) { return trunc_i64(half_to_float(x)); }
    static float to_f32(T x) { return half_to_float(x); }
    static double to_f64(T x) { return half_to_float(x); }
    static uint16_t to_f16(T x) { return x; }
};

// Serves the signed widths int8_t, int32_t and int64_t; uint8_t has its own specialisation below.
template <typename Int>
struct SrcInt {
    using T = Int;
    static constexpr bool kFloating = false, kDouble = false;
    static float value(T x) { return float(x); }
    static float magnitude(T x) {
        if constexpr (sizeof(T) >= 4) {
            // |x| in the source's own width: the most negative value stays negative.
            using U = std::make_unsigned_t<T>;
            // The subtraction is done unsigned because negating the most negative signed value
            // would overflow, which is undefined, whereas unsigned arithmetic wraps.
            const T a = x < 0 ? T(U(0) - U(x)) : x;
            return float(a);
        } else {
            // Narrow types are widened before the sign is changed, so -128 gives 128 and does not
            // wrap.
            return float(x < 0 ? -int32_t(x) : int32_t(x));
        }
    }
    static float work(T x) { return float(x); }
    // Integer sources keep their low 32 bits here and do not saturate as the floating sources do:
    // the 64-bit value 4294967297 becomes 1.
    static int32_t to_i32(T x) { return int32_t(uint32_t(uint64_t(int64_t(x)))); }
    static int64_t to_i64(T x) { return int64_t(x); }
    static float to_f32(T x) { return float(x); }
    static double to_f64(T x) { return double(x); }
    static uint16_t to_f16(T x) { return double_to_half(double(float(x))); }
    // −x0 in the source's own width.
    static T negate(T x) {
        using U = std::make_unsigned_t<T>;
        return T(U(0) - U(x));
    }
};

template <>
struct SrcInt<uint8_t> {
    using T = uint8_t;
    static constexpr bool kFloating = false, kDouble = false;
    static float value(T x) { return float(x); }
    static float magnitude(T x) { return float(x); }
    static float work(T x) { return float(x); }
    static int32_t to_i32(T x) { return int32_t(x); }
    static int64_t to_i64(T x) { return int64_t(x); }
    static float to_f32(T x) { return float(x); }
    static double to_f64(T x) { return double(x); }
    static uint16_t to_f16(T x) { return double_to_half(double(x)); }
    // per_tensor calls this only for a value below 1, which for an unsigned byte means 0, so the
    // result there is 0 and the fallback scale applies.
    static T negate(T x) { return T(0u - x); }
};

template <typename S>
int32_t as_int32_for_bool(typename S::T x) {
    return S::to_i32(x);  // the value as a 32-bit integer (floating values by trunc)
}

// A scale NNAPI can take: derived scales of all-zero (or empty) data are 0 or
// negative, which the platform refuses for quantised operands.
float usable_scale(float s, float fallback) { return s > 0.0f && std::isfinite(s) ? s : fallback; }

// Affine quantisation to unsigned bytes, where a stored code c stands for (c - zero point) *
// scale. The scale and zero point are settled first, from the caller or from the data, then
// recorded on the tensor, and only then are the elements quantised with them.
template <typename S>
void per_tensor(NNAPITensor& t, const typename S::T* src, int32_t count, const QuantParams* q,
                bool toward_zero) {
    float s;
    int32_t z;
    // The caller's parameters count only as a pair: if either the scale or the zero point is
    // missing, both are derived from the data. A supplied scale is used as given, without passing
    // through usable_scale.
    if (q && q->scale && q->zero_point) {
        s = *q->scale;
        z = *q->zero_point;
    } else if (count == 1) {
        // A single value has no spread to derive a scale from, so the scale is its magnitude over
        // 255 and the zero point is put at one end. 2.0 gets scale 2/255 and zero point 0 and
        // lands at the top of the range; -2.0 gets the same scale and zero point 255 and lands at
        // the bottom.
        const typename S::T x0 = src[0];
        double product;
        if constexpr (S::kFloating) {
            // A half must be decoded by value() because its raw x0 is a bit pattern; a double is
            // taken directly so that it is not narrowed before the product.
            const double x = S::kDouble ? double(x0) : double(S::value(x0));
            if (x > 0) {
                product = x * kInv255d;
                z = 0;
            } else {
                product = x * -kInv255d;
                z = 255;
            }
        } else {
            if (x0 >= 1) {
                product = double(x0) * kInv255d;
                z = 0;
            } else {
                product = double(S::negate(x0)) * kInv255d;
                z = 255;
            }
        }
        // The product is formed in double and narrowed to float once, here. For a zero or
        // not-a-number value it is not positive, so the scale falls back to 1/255.
        s = usable_scale(float(product), kInv255f);
    } else if (count == 0) {
        s = kInv255f;
        z = 0;
    } else {
        // fmin and fmax return the other operand when one is not-a-number, so such elements do not
        // affect the range, even when the first element is one.
        float m = S::value(src[0]), M = m;
        for (int32_t i = 1; i < count; ++i) {
            m = std::fmin(m, S::value(src[i]));
            M = std::fmax(M, S::value(src[i]));
        }
        // The range is stretched to include 0 so that zero stays representable. Values from 2 to 4
        // are treated as 0 to 4, with scale 4/255 and zero point 0; values from -4 to -2 get the
        // same scale with zero point 255.
        if (m > 0 && M > 0) {
            s = M * kInv255f;
            z = 0;
        } else if (m < 0 && M < 0) {
            s = m * -kInv255f;
            z = 255;
        } else {
            // Mixed signs, or a range touching 0, use the full spread. From -1 to 3 the scale is
            // 4/255 and -m / s is about 63.75, so the zero point is 63.
            s = (M - m) * kInv255f;
            const float zf = std::floor(-m / s);
            // For all-zero data the scale is still 0 at this point and the division is 0/0, so
            // not-a-number has to be caught before the conversion. The scale itself is repaired
            // just after.
            z = std::isnan(zf) ? 0 : trunc_i32(zf);
        }
        s = usable_scale(s, kInv255f);
    }
    // Limits the zero point to 0..255, including one supplied by the caller, so that it fits the
    // unsigned byte operand.
    if (z > 254) z = 255;
    if (z < 1) z = 0;
    ConversionAccess::scales(t) = {s};
    ConversionAccess::zero_point(t) = z;
    // An empty tensor still gets a one-byte buffer, while the length recorded for it below is 0.
    std::shared_ptr<uint8_t[]> out(new uint8_t[size_t(count) > 0 ? size_t(count) : 1]);
    if constexpr (S::kDouble) {
        const double r = 1.0 / double(s);
        for (int32_t i = 0; i < count; ++i) {
            // The zero point is added before rounding, so toward_zero truncates the shifted value.
            // With scale 4/255 and zero point 63, the value 1 gives about 126.75, stored as 127
            // when rounded and as 126 when truncated.
            const int32_t v = round_q(std::fma(S::work(src[i]), r, double(z)), toward_zero);
            out[size_t(i)] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    } else {
        const float r = 1.0f / s;
        for (int32_t i = 0; i < count; ++i) {
            // round_q has already saturated to 32 bits, so a huge value reaches this clamp with
            // its sign intact and ends at 0 or 255 instead of wrapping.
            const int32_t v = round_q(std::fmaf(S::work(src[i]), r, float(z)), toward_zero);
            out[size_t(i)] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    ConversionAccess::set(t, std::move(out), size_t(count));
}

// Symmetric quantisation to signed bytes with one scale for each slice along the channel axis. Of
// the caller's parameters only the axis is read; scales are always derived from the data, and no
// zero point is written.
template <typename S>
void per_channel(NNAPITensor& t, const typename S::T* src, int32_t count, const QuantParams* q,
                 bool toward_zero) {
    if (!q || !q->channel_axis) {
        QIV_LOGE("Per-channel quantisation of %s needs a channel axis", t.get_name().c_str());
        return;
    }
    const std::vector<int32_t> dims = t.get_shape().to_dims(false);
    const int32_t rank = int32_t(dims.size());
    int32_t axis = *q->channel_axis;
    // An axis outside the shape is clamped and not counted from the end: at rank 4, -1 selects
    // axis 0 and 9 selects axis 3.
    if (axis < 0) axis = 0;
    if (axis > rank - 1) axis = rank - 1;
    // The shape is folded into three extents around the axis. Dimensions {8, 3, 5, 5} with axis 1
    // give outer 8, channels 3 and inner 25, so element (1, 2, 4) sits at (1 * 3 + 2) * 25 + 4 =
    // 129.
    int64_t outer = 1, channels = 1, inner = 1;
    for (int32_t i = 0; i < rank; ++i) {
        if (dims[size_t(i)] < 0) return;  // a negative dimension has no layout
        if (i < axis) outer *= dims[size_t(i)];
        if (i == axis) channels = dims[size_t(i)];
        if (i > axis) inner *= dims[size_t(i)];
    }
    // The loops below index the source by these extents while the buffers are sized by count, so a
    // mismatch would run past their ends.
    if (outer * channels * inner != int64_t(count)) {
        QIV_LOGE("Shape of %s does not match its %d values", t.get_name().c_str(), count);
        return;
    }
    ConversionAccess::channel_dim(t) = axis;
    std::vector<float> scales(size_t(channels), 0.0f);
    for (int64_t c = 0; c < channels; ++c) {
        // Magnitudes start at 0, so -1 marks a channel in which nothing was seen; its scale comes
        // out negative and usable_scale replaces it.
        float m = -1.0f;
        for (int64_t o = 0; o < outer; ++o)
            for (int64_t i = 0; i < inner; ++i) {
                m = std::fmax(m, S::magnitude(src[(o * channels + c) * inner + i]));
            }
        // An all-zero (or empty) channel keeps a positive scale: its values are
        // 0 whatever the scale, and NNAPI refuses a scale of 0.
        scales[size_t(c)] = usable_scale(m * kInv127_5f, kInv127_5f);
    }
    std::shared_ptr<uint8_t[]> out(new uint8_t[size_t(count) > 0 ? size_t(count) : 1]);
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t c = 0; c < channels; ++c)
            for (int64_t i = 0; i < inner; ++i) {
                const int64_t k = (o * channels + c) * inner + i;
                double qv;
                if constexpr (S::kDouble) {
                    qv = S::work(src[k]) / double(scales[size_t(c)]);
                } else {
                    // The division happens in single precision and is widened afterwards. With a
                    // channel maximum of 1 the scale is 1/127.5, so 0.5 gives about 63.75, stored
                    // as 64 when rounded and 63 when truncated.
                    qv = double(S::work(src[k]) / scales[size_t(c)]);
                }
                const int32_t v = round_q(qv, toward_zero);
                // The clamped value goes through int8_t so that the byte holds its two's
                // complement form: -64 is stored as 192.
                out[size_t(k)] = uint8_t(int8_t(v < -128 ? -128 : v > 127 ? 127 : v));
            }
    // The scales are moved out only now because the quantising loop above still reads them.
    ConversionAccess::scales(t) = std::move(scales);
    ConversionAccess::set(t, std::move(out), size_t(count));
}

template <typename S>
void convert_elements(NNAPITensor& t, QIV_DTYPE target, const typename S::T* src, int32_t count,
                      const QuantParams* q, bool toward_zero) {
    // Each fn must return a type of exactly width bytes, since memcpy takes that many from its
    // result. Copying bytewise avoids writing wider types through a byte buffer, and the extra
    // byte keeps the allocation non-empty when count is 0.
    auto cast = [&](auto fn, size_t width) {
        std::shared_ptr<uint8_t[]> out(new uint8_t[size_t(count) * width + 1]);
        for (int32_t i = 0; i < count; ++i) {
            const auto v = fn(src[i]);
            std::memcpy(out.get() + size_t(i) * width, &v, width);
        }
        ConversionAccess::set(t, std::move(out), size_t(count) * width);
    };
    using T = typename S::T;
    switch (target) {
        case Int32:
        case Int32_TENSOR:
            cast([](T x) { return S::to_i32(x); }, 4);
            break;
        case Int64:
            cast([](T x) { return S::to_i64(x); }, 8);
            break;
        case FP32:
            cast([](T x) { return S::to_f32(x); }, 4);
            break;
        case FP64:
            cast([](T x) { return S::to_f64(x); }, 8);
            break;
        case FP16:
            cast([](T x) { return S::to_f16(x); }, 2);
            break;
        case BOOL:
            // Byte-sized sources are copied as they stand, not reduced to 0 or 1, so a 2 stays 2.
            if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>) {
                cast([](T x) { return uint8_t(x); }, 1);
            } else {
                cast([](T x) { return uint8_t(uint32_t(as_int32_for_bool<S>(x))); }, 1);
            }
            break;
        case QUInt8PerTensor:
            per_tensor<S>(t, src, count, q, toward_zero);
            break;
        case QInt8PerChannel:
            per_channel<S>(t, src, count, q, toward_zero);
            break;
        default:  // QInt32 and types without elements: no data
            break;
    }
}

// Both constructors ask this before touching the source. Its list has to match the cases of
// convert_elements that produce data, so a new target type must be added in both places.
bool target_converts(QIV_DTYPE target) {
    switch (target) {
        case Int32: case FP32: case FP16: case QUInt8PerTensor: case QInt8PerChannel:
        case BOOL: case Int32_TENSOR: case Int64: case FP64:
            return true;
        default:
            return false;
    }
}

// Copies the source elements out (the source may be unaligned) and converts.
template <typename S>
void stage_and_convert(NNAPITensor& t, QIV_DTYPE target, const void* source, int32_t count,
                       const QuantParams* q, bool toward_zero) {
    // count must already have passed source_fits: a negative one would turn into an enormous size
    // here.
    std::vector<typename S::T> staged(static_cast<size_t>(count));
    // For an empty tensor both pointers may be null, which memcpy does not permit even for zero
    // bytes.
    if (count) std::memcpy(staged.data(), source, size_t(count) * sizeof(typename S::T));
    convert_elements<S>(t, target, staged.data(), count, q, toward_zero);
}

// Element count and width checks shared by both constructors; false refuses.
bool source_fits(const NNAPITensor& t, int32_t count, size_t width, size_t available) {
    if (count < 0) {
        QIV_LOGE("Tensor %s has a negative element count", t.get_name().c_str());
        return false;
    }
    // SIZE_MAX stands for an unknown length and skips the check. The product is taken in 64 bits
    // so that it cannot wrap where size_t is 32 bits wide; a source longer than needed is
    // accepted.
    if (available != SIZE_MAX && uint64_t(count) * width > available) {
        QIV_LOGE("Tensor %s holds %zu bytes, its shape needs %llu", t.get_name().c_str(),
                 available, static_cast<unsigned long long>(uint64_t(count) * width));
        return false;
    }
    return true;
}

}  // namespace

// Each early return leaves the tensor with its role, shape, target type and name but installs no
// data, so the caller has to look at the data to notice a refusal.
NNAPITensor::NNAPITensor(TensorRole role, const std::string& name, const NNAPIShape& shape,
                         QIV_DTYPE source, QIV_DTYPE target, const void* source_data,
                         const QuantParams* quant, size_t source_length)
    : role_(role), shape_(shape), dtype_(target), name_(name) {
    if (!source_data) {
        QIV_LOGE("data_ptr is null");
        return;
    }
    if (!target_converts(target)) return;
    const int32_t count = shape.element_count();
    // The bounds check uses this width while the copy uses the element type chosen in the switch,
    // so the two must agree for each source type.
    const size_t width = dtype_size(source);
    if (!source_fits(*this, count, width, source_length)) return;
    switch (source) {
        case Int32:
        case Int32_TENSOR:
        case QInt32:
            stage_and_convert<SrcInt<int32_t>>(*this, target, source_data, count, quant, false);
            break;
        case FP32:
            stage_and_convert<SrcFloat>(*this, target, source_data, count, quant, false);
            break;
        case FP16:
            stage_and_convert<SrcHalf>(*this, target, source_data, count, quant, false);
            break;
        // Quantised sources are read as plain integers: no scale or zero point of the source is
        // applied before the conversion.
        case QUInt8PerTensor:
            stage_and_convert<SrcInt<uint8_t>>(*this, target, source_data, count, quant, false);
            break;
        case QInt8PerChannel:
        case BOOL:
            stage_and_convert<SrcInt<int8_t>>(*this, target, source_data, count, quant, false);
            break;
        case Int64:
            stage_and_convert<SrcInt<int64_t>>(*this, target, source_data, count, quant, false);
            break;
        case FP64:
            stage_and_convert<SrcDouble>(*this, target, source_data, count, quant, false);
            break;
        default:
            break;
    }
}

NNAPITensor::NNAPITensor(TensorRole role, const std::string& name, const NNAPIShape& shape,
                         QIV_DTYPE target, const onnx::TensorProto* proto,
                         const QuantParams* quant)
    : role_(role), shape_(shape), dtype_(target), name_(name) {
    if (!proto) {
        QIV_LOGE("data_ptr is null");
        return;
    }
    if (!target_converts(target)) return;
    // Starting from 1 makes a proto without dimensions a scalar with one element.
    uint32_t count = 1;
    for (int64_t d : proto->dims()) count *= uint32_t(uint64_t(d));  // low 32 bits, wrapping
    size_t available = 0;
    const void* data = tensor_proto_data(*proto, &available);
    size_t width;
    switch (proto->data_type()) {
        case onnx::TensorProto_DataType_FLOAT: width = 4; break;
        case onnx::TensorProto_DataType_INT32: width = 4; break;
        case onnx::TensorProto_DataType_INT64: width = 8; break;
        case onnx::TensorProto_DataType_FLOAT16: width = 2; break;
        case onnx::TensorProto_DataType_DOUBLE: width = 8; break;
        default: return;
    }
    // Only packed values can be read as elements of the data type: raw_data,
    // or the typed field whose elements have the data type's own width.
    const bool packed = !proto->raw_data().empty() ||
                        (width == 4 && proto->data_type() == onnx::TensorProto_DataType_FLOAT &&
                         proto->float_data_size() > 0) ||
                        (proto->data_type() == onnx::TensorProto_DataType_INT32 &&
                         proto->int32_data_size() > 0) ||
                        (proto->data_type() == onnx::TensorProto_DataType_INT64 &&
                         proto->int64_data_size() > 0) ||
                        (proto->data_type() == onnx::TensorProto_DataType_DOUBLE &&
                         proto->double_data_size() > 0);
    // FLOAT16 gets this far only with raw_data, because ONNX otherwise keeps each half in a 32-bit
    // entry of int32_data and a two-byte stride would misread it.
    if (!data || !packed) {
        QIV_LOGE("Tensor %s has no values of its data type", name.c_str());
        return;
    }
    // A count above 2147483647 turns negative in this cast and is then refused as a negative
    // count.
    if (!source_fits(*this, int32_t(count), width, available)) return;
    const int32_t n = int32_t(count);
    switch (proto->data_type()) {
        case onnx::TensorProto_DataType_FLOAT:
            stage_and_convert<SrcFloat>(*this, target, data, n, quant, true);
            break;
        case onnx::TensorProto_DataType_INT32:
            stage_and_convert<SrcInt<int32_t>>(*this, target, data, n, quant, true);
            break;
        case onnx::TensorProto_DataType_INT64:
            stage_and_convert<SrcInt<int64_t>>(*this, target, data, n, quant, true);
            break;
        case onnx::TensorProto_DataType_FLOAT16:
            stage_and_convert<SrcHalf>(*this, target, data, n, quant, true);
            break;
        // Only DOUBLE can arrive here, since the width switch has already returned for types it
        // does not list.
        default:
            stage_and_convert<SrcDouble>(*this, target, data, n, quant, true);
            break;
    }
}

}  // namespace QIV
