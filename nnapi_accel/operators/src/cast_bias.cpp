/*
 * Casts a bias array element by element, without scale or zero point, and hands back the result as
 * a new Initializer tensor. After the argument checks, each element is widened by read into an
 * Element, as a 64-bit integer or a double, and narrowed by write to the target type. When both
 * types are equal the bytes are copied directly instead. The work is done in a local buffer, and
 * the caller's tensor pointer is replaced only at the end.
 */
#include "cast_bias.h"
#include <orvia_common/half_float.h>

#include <cmath>
#include <cstring>


namespace QIV {

using orvia::double_to_half;
using orvia::half_to_float;
namespace {

// Tests enumerator ranges, so it depends on the order in which QIV_DTYPE declares its values. A
// type admitted here without a case in read and write would fall to their defaults and leave zeros
// in the result.
bool handled(QIV_DTYPE t) {
    return (t >= Int32 && t <= QInt32) || (t >= BOOL && t <= FP64);
}

// One source element: an integer, or a floating value (single precision
// values are held exactly in the double).
struct Element {
    // Tells which of f and i holds the value; the other stays zero.
    bool floating = false;
    double f = 0.0;
    int64_t i = 0;
};

Element read(QIV_DTYPE type, const uint8_t* p) {
    Element e;
    switch (type) {
        case Int32: case QInt32: case Int32_TENSOR: { int32_t v; std::memcpy(&v, p, 4); e.i = v; break; }
        case QUInt8PerTensor: e.i = *p; break;
        // These bytes are sign-extended: 0xFF reads as -1, while the unsigned case above reads
        // 255.
        case QInt8PerChannel: case BOOL: e.i = int8_t(*p); break;
        case Int64: std::memcpy(&e.i, p, 8); break;
        case FP16: { uint16_t h; std::memcpy(&h, p, 2); e.floating = true; e.f = half_to_float(h); break; }
        case FP32: { float v; std::memcpy(&v, p, 4); e.floating = true; e.f = v; break; }
        case FP64: std::memcpy(&e.f, p, 8); e.floating = true; break;
        default: break;
    }
    return e;
}

int32_t saturate32(double v) {
    // NaN must be caught first: it fails both comparisons below, and converting it to an integer
    // is undefined.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return int32_t(v);
}

int64_t saturate64(double v) {
    if (std::isnan(v)) return 0;
    // The literal rounds to 2^63 as a double, so >= already catches the first value that does not
    // fit.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(v);
}

void write(QIV_DTYPE type, const Element& e, QIV_DTYPE source, uint8_t* p) {
    // The integer value of the element for integer targets.
    const int64_t as_int = e.floating ? (type == Int64 ? saturate64(e.f) : saturate32(e.f)) : e.i;
    switch (type) {
        case Int32: case QInt32: case Int32_TENSOR: {
            // Keeps the low 32 bits, so an Int64 source wraps here, whereas a floating source was
            // saturated above.
            const int32_t v = int32_t(uint32_t(uint64_t(as_int)));
            std::memcpy(p, &v, 4);
            break;
        }
        case QUInt8PerTensor: case QInt8PerChannel: case BOOL: *p = uint8_t(uint64_t(as_int)); break;
        case Int64: std::memcpy(p, &as_int, 8); break;
        case FP32: {
            const float v = e.floating ? float(e.f) : float(e.i);
            std::memcpy(p, &v, 4);
            break;
        }
        case FP16: {
            // FP64 narrows in one rounding; integers pass through single precision.
            const double v = e.floating ? (source == FP64 ? e.f : double(float(e.f))) : double(float(e.i));
            const uint16_t h = double_to_half(v);
            std::memcpy(p, &h, 2);
            break;
        }
        case FP64: {
            const double v = e.floating ? e.f : double(e.i);
            std::memcpy(p, &v, 8);
            break;
        }
        default: break;
    }
}

}  // namespace

void cast_bias(const QIV_DTYPE& source, const QIV_DTYPE& target, const void* data,
               const std::vector<int32_t>& count, std::shared_ptr<NNAPITensor>& bias,
               const std::string& name, const NNAPIShape& shape) {
    if (!handled(source) || !handled(target) || !data || count.empty() || count[0] < 0) return;
    const size_t n = size_t(count[0]);
    const size_t in_size = dtype_size(source), out_size = dtype_size(target);
    std::vector<uint8_t> converted(n * out_size);
    const auto* src = static_cast<const uint8_t*>(data);
    for (size_t k = 0; k < n; ++k) {
        if (source == target) {
            std::memcpy(&converted[k * out_size], src + k * in_size, out_size);
        } else {
            write(target, read(source, src + k * in_size), source, &converted[k * out_size]);
        }
    }
    bias = std::make_shared<NNAPITensor>(TensorRole::Initializer, name, shape, target,
                                         converted.data(), converted.size());
}

}  // namespace QIV
