// Pieces several decoder sources share: constants of the channel tools and
// the little-endian reader of the model files.
#ifndef ORVIA_AV3A_AVS3_INTERNAL_H
#define ORVIA_AV3A_AVS3_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "avs3_types.h"

namespace avs3_internal {

constexpr float kInvSqrt2 = 0.70710677f;
// Capacity of the bit-stream buffer in bits.
constexpr uint32_t kBufferBits = 8u * AVS3_MAX_PAYLOAD_BYTES;

// One little-endian value of T's size from f; false at a short read.
template <typename T>
bool ReadLe(FILE* f, T* out) {
    unsigned char b[sizeof(T)];
    if (fread(b, 1, sizeof(T), f) != sizeof(T)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
    std::memcpy(out, &v, sizeof(T));
    return true;
}

}  // namespace avs3_internal

#endif  // ORVIA_AV3A_AVS3_INTERNAL_H
