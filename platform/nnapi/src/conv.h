// Convolution in every form the substitute runs (plain, grouped, depthwise, and
// fully connected as a 1x1 convolution), NHWC, in float, half precision or
// quantised arithmetic. Two implementations of the same arithmetic:
//   conv_reference  one output element at a time, tap by tap: short enough to
//                   read against the operation's definition, kept as the oracle;
//   conv_fast       the same sums as a blocked matrix product over all cores.
// Both give the same bits for every case: integer sums do not depend on their
// order, and float sums are formed in the reference's order (bias, then the
// taps inside the input in filter order).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <orvia_common/half_float.h>

#include "objects.h"
#include "shapes.h"

namespace nnsub {

struct In {
    const Operand* op;
    const uint8_t* data;
};
struct Out {
    const Operand* op;
    uint8_t* data;
};

// Element i of a float or half-precision tensor, as float.
inline float load(const In& t, size_t i) {
    if (t.op->type == ANEURALNETWORKS_TENSOR_FLOAT16) {
        uint16_t h;
        std::memcpy(&h, t.data + 2 * i, 2);
        return orvia::half_to_float(h);
    }
    float f;
    std::memcpy(&f, t.data + 4 * i, 4);
    return f;
}

inline void store(const Out& t, size_t i, float v) {
    if (t.op->type == ANEURALNETWORKS_TENSOR_FLOAT16) {
        const uint16_t h = orvia::float_to_half(v);
        std::memcpy(t.data + 2 * i, &h, 2);
    } else {
        std::memcpy(t.data + 4 * i, &v, 4);
    }
}

// The fused activation codes of NNAPI: none, RELU, RELU1, RELU6.
inline float activate(int32_t fuse, float v) {
    switch (fuse) {
        case 1: return std::max(0.0f, v);
        case 2: return std::min(1.0f, std::max(-1.0f, v));
        case 3: return std::min(6.0f, std::max(0.0f, v));
        default: return v;
    }
}

// Working memory that a thread keeps from call to call and grows without
// clearing: fresh pages for every layer of a large frame, and clearing them,
// would cost as much as the arithmetic. Users write everything they read.
template <typename T>
class Scratch {
public:
    T* get(size_t count) {
        if (count > size_) {
            data_.reset(new T[count]);  // default-initialised: not cleared
            size_ = count;
        }
        return data_.get();
    }

private:
    std::unique_ptr<T[]> data_;
    size_t size_ = 0;
};

struct ConvGeometry {
    size_t batch, in_h, in_w, in_c, out_h, out_w, out_c;
    size_t groups;            // plain 1, grouped g, depthwise in_c
    size_t depth_multiplier;  // depthwise only
    bool depthwise;
    Window w;
};

void conv_reference(const ConvGeometry& g, const In& in, const In& filter, const In& bias,
                    const Out& out);
// Runs on up to `threads` threads (0: one per core).
void conv_fast(const ConvGeometry& g, const In& in, const In& filter, const In& bias,
               const Out& out, unsigned threads = 0);

// The path the executor takes.
inline void conv_run(const ConvGeometry& g, const In& in, const In& filter, const In& bias,
                     const Out& out) {
    conv_fast(g, in, filter, bias, out);
}

}  // namespace nnsub
