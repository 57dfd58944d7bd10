// Pieces several decoder sources share: constants of the channel tools, the
// little-endian reader of the model files and the four-lane vector values.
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

// The payload of the frame being decoded on this thread. While one lives,
// GetNextIndice reads no byte of `data` at or past `bytes`: bits there read
// as 0, whatever the counts of the frame ask for. Scopes nest; each restores
// the one it hid.
class FramePayload {
public:
    FramePayload(const uint8_t* data, uint32_t bytes);
    ~FramePayload();
    FramePayload(const FramePayload&) = delete;
    FramePayload& operator=(const FramePayload&) = delete;

private:
    const uint8_t* hiddenData_;
    uint32_t hiddenBytes_;
};

// `count` bytes from the bit position, each what GetNextIndice(data,
// bitPos, 8) would give (the same bound on the bytes read), in one pass.
void GetNextBytes(const uint8_t* data, uint32_t* bitPos, uint8_t* out, int count);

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

// Four floats (or int32 values) as one value. Element-wise arithmetic is the
// scalar code's, element by element (the build contracts no multiply-add),
// so a vector form gives the same bits as the scalar one it replaces.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

inline Float4 Load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline void Store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof(v)); }

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Sixteen floats, for the forms compiled for AVX-512 inside their functions
// (chosen at run time where the machine has it).
#define AVS3_HAVE_FLOAT16 1
typedef float Float16 __attribute__((vector_size(64)));

__attribute__((target("avx512f"), always_inline)) inline Float16 Load16(const float* p) {
    Float16 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

__attribute__((target("avx512f"), always_inline)) inline void Store16(float* p, Float16 v) {
    std::memcpy(p, &v, sizeof(v));
}
#endif

}  // namespace avs3_internal

#endif  // ORVIA_AV3A_AVS3_INTERNAL_H
